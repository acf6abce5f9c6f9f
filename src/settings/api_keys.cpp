/*
 * Keeps the providers' API keys in a credential store and passes them to and from the settings'
 * key maps. fill copies stored keys into the empty values of a map; store_form goes the other way
 * at a save, writes changes to the store and returns the JSON for the settings file. Both share
 * cache_ under mutex_, which stays locked during the store calls, so threads take turns. What fill
 * learned decides whether an empty value means a removal.
 */
#include "src/settings/api_keys.h"

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/settings/key_file.h"
#include "src/settings/log_target.h"

namespace vorsaline::settings {

KeyVault::KeyVault(std::unique_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

std::shared_ptr<KeyVault> KeyVault::for_process(const std::filesystem::path& folder,
                                               std::unique_ptr<platform::SecretStore> service) {
  if (service) return std::make_shared<KeyVault>(std::move(service));
  log::warn(kTarget, "No Secret Service is running; API keys are kept in {} (readable only by you)",
            (folder / key_file_name).string());
  return std::make_shared<KeyVault>(std::make_unique<KeyFile>(folder / key_file_name));
}

void KeyVault::fill(std::string_view collection, SecretMap& keys) {
  std::lock_guard lock(mutex_);
  for (auto& [id, value] : keys.keys) {
    if (!value.empty()) continue;
    Key key{std::string(collection), id};
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      Entry entry;
      auto found = store_->lookup(collection, id);
      if (!found) {
        // Counts as absent for this run; looked up again only after a save touches it.
        log::warn(kTarget, "Could not read the API key of provider '{}' from the {}: {}", id, store_->kind(),
                  found.error());
      } else {
        // A lookup that succeeds but finds no item is cached too, known and with an empty value,
        // so it is not repeated and saving the still empty key removes nothing.
        if (*found) entry.value = **found;
        entry.persisted = true;
        entry.known = true;
      }
      it = cache_.emplace(key, std::move(entry)).first;
    }
    value = it->second.value;
  }
}

std::pair<Json, Status> KeyVault::store_form(std::string_view collection, const SecretMap& keys, const Json* previous) {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  std::vector<std::string> failed;
  for (const auto& [id, value] : keys.keys) {
    Key key{std::string(collection), id};
    // An id that fill never looked up gets a blank entry here with known false, so an empty value
    // for it leaves the store alone.
    auto& entry = cache_[key];
    out[id] = "";
    if (value.empty()) {
      // Only a key the person could see can have been emptied; one that could not be read stays.
      if (!entry.known || entry.value.empty()) continue;
      if (auto st = store_->remove(collection, id); !st) {
        log::warn(kTarget, "Could not remove the API key of provider '{}' from the {}: {}", id, store_->kind(),
                  st.error());
        failed.push_back(id);
        continue;
      }
      entry = Entry{"", true, true};
      continue;
    }
    // An unchanged key costs no store call. After a failed save persisted is false, so the same
    // value is written again.
    if (entry.persisted && entry.value == value) continue;
    Status st = store_->store(collection, id, value);
    if (st) {
      // Success is believed only once the same value comes back from the store; only then is the
      // entry marked persisted.
      auto back = store_->lookup(collection, id);
      if (!back) st = fail(back.error());
      else if (!*back || **back != value) st = fail("the stored key did not read back");
    }
    if (st) {
      entry = Entry{value, true, true};
      continue;
    }
    log::warn(kTarget, "Could not save the API key of provider '{}' to the {}: {}", id, store_->kind(), st.error());
    failed.push_back(id);
    entry = Entry{value, false, true};  // kept in memory for this run; tried again at the next save
    if (previous && previous->is_object()) {
      auto old = previous->find(id);
      if (old != previous->end() && old->is_string()) out[id] = *old;
    }
  }
  if (failed.empty()) return {std::move(out), Status{}};
  return {std::move(out), fail(fmt::format("Could not save the API key of {} to the {}", fmt::join(failed, ", "),
                                           store_->kind()))};
}

}  // namespace vorsaline::settings
