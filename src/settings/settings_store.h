#pragma once
// Loading and saving the settings record in settings_store.json (member "settings"). Every load
// salvages what it can of a damaged record, migrates old records, repairs the service tables and
// writes the result back when anything changed; every reader gets its own copy. One lock spans a
// caller's read, change and write (update_settings), so no setter loses another's change.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "src/settings/api_keys.h"
#include "src/settings/app_settings.h"
#include "src/settings/kv_store.h"

namespace vorsaline::settings {

inline constexpr std::string_view settings_store_file = "settings_store.json";
inline constexpr std::string_view settings_key = "settings";

// Adds what the default post-processing providers, keys and models need and puts the providers in
// default order; answers whether anything changed.
bool ensure_post_process_defaults(AppSettings& settings);

class SettingsStore {
 public:
  // Over a read-only store (the headless run) the record is read, repaired and migrated in memory
  // only: its writes, the load's write-backs included, leave every file and the credential store
  // untouched.
  SettingsStore(std::shared_ptr<KvStore> store, std::shared_ptr<KeyVault> keys);

  // The record, repaired and migrated; writes it back when anything changed. Never fails.
  AppSettings get();
  // get() plus one debug line summarising the record (no key is ever printed).
  AppSettings get_logged();
  // Replaces the stored record. The error names API keys that could not be put into the
  // credential store; everything else was saved.
  Status write(const AppSettings& settings);
  // Reads, lets change() alter the record and writes it back, all under one lock.
  Status update(const std::function<void(AppSettings&)>& change);
  // The same, but the record is written back only when change() answers true; otherwise the store
  // is left exactly as it was.
  Status update_if(const std::function<bool(AppSettings&)>& change);

  KvStore& store() { return *store_; }

 private:
  AppSettings get_locked();
  Status write_locked(const AppSettings& settings);
  void keep_damaged_record(const Json& raw);

  std::mutex mutex_;
  std::shared_ptr<KvStore> store_;
  std::shared_ptr<KeyVault> keys_;
};

// The process's settings: the store at the portable data folder's settings_store.json, or at
// settings_store.json in the application data folder. Its API keys go to the credential store the
// program opened it with, else to the key file.
SettingsStore& process_settings();
// Opens the process's settings with the desktop's credential store (none: the key file). Only the
// first opening counts; a later one, or process_settings() before any, keeps what is open.
SettingsStore& open_process_settings(std::unique_ptr<platform::SecretStore> secrets);
// Opens the process's settings read-only, with the key file: the headless run.
SettingsStore& open_read_only_process_settings();

AppSettings get_settings();
AppSettings get_settings_logged();
Status write_settings(const AppSettings& settings);
Status update_settings(const std::function<void(AppSettings&)>& change);

}  // namespace vorsaline::settings
