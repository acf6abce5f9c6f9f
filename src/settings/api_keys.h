#pragma once
// The API keys of the two key maps live in the credential store, never in the settings file and
// never in a log. KeyVault keeps one cache per process over that store: each key is looked up at
// most once, and saving writes through it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secrets.h"
#include "src/base/json_util.h"
#include "src/settings/records.h"

namespace vorsaline::settings {

inline constexpr std::string_view transcription_keys_collection = "transcription_api_keys";
inline constexpr std::string_view post_process_keys_collection = "post_process_api_keys";

// What the settings page is sent in place of a set key; a key setter given exactly this stores
// nothing, so a page that echoes the settings back cannot overwrite the key with its mask.
inline constexpr std::string_view key_mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

class KeyVault {
 public:
  explicit KeyVault(std::unique_ptr<platform::SecretStore> store);

  // The process's vault: the desktop's credential store when there is one, else the key file in
  // folder (with one warning that keys are kept in a file).
  static std::shared_ptr<KeyVault> for_process(const std::filesystem::path& folder,
                                               std::unique_ptr<platform::SecretStore> service);

  // Fills every empty key of the map from the credential store. A key held in the clear (written
  // by an earlier version) stays in use and moves to the credential store at the next save.
  void fill(std::string_view collection, SecretMap& keys);

  // The map as the settings file holds it: every id, every value empty. Each non-empty key is put
  // into the credential store and read back first; each emptied key's item is removed. A key that
  // could not be put there keeps the value that previous (the file's current map) held for it, so a
  // key in the clear is never lost and no new one is written in the clear. The error names the
  // providers whose keys could not be saved.
  std::pair<Json, Status> store_form(std::string_view collection, const SecretMap& keys, const Json* previous);

  std::string_view kind() const { return store_->kind(); }

 private:
  struct Entry {
    std::string value;       // "" for none
    bool persisted = false;  // the credential store holds value
    bool known = false;      // value is what the credential store holds or was given; false after a failed lookup
  };
  using Key = std::pair<std::string, std::string>;

  std::mutex mutex_;
  std::unique_ptr<platform::SecretStore> store_;
  std::map<Key, Entry> cache_;
};

}  // namespace vorsaline::settings
