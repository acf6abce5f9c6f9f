/*
 * Loads, repairs and writes the one settings record, and holds the process-wide store.
 * get_locked() takes the record from store_, parses it or salvages what it can, has keys_ fill in
 * the API keys, then migrates and completes it, writing back if something changed. write_locked()
 * goes the other way, swapping the keys for the form the vault returns. Steps that ask whether a
 * member was stored look at the raw JSON, because a parsed AppSettings no longer tells a stored
 * value from a default. The public methods hold mutex_ around both.
 */
#include "src/settings/settings_store.h"

#include <algorithm>
#include <functional>

#include "src/base/logging.h"
#include "src/settings/defaults.h"
#include "src/settings/log_target.h"
#include "src/settings/portable.h"

namespace vorsaline::settings {
namespace {

// Gives nullptr for an absent name and also when raw is not an object, so to the migration steps a
// stored list looks like a record without members. A member stored as null is still found.
const Json* member(const Json& raw, std::string_view name) {
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(std::string(name));
  return it == raw.end() ? nullptr : &*it;
}

// The library keeps signed and unsigned integers apart, so both are asked. -1 and 2.0 fail, which
// lets callers take the value as std::uint64_t without a change.
bool is_whole(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

bool is_string(const Json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// A missing, negative or non-numeric version counts as 0, the oldest, so every migration step is
// considered.
std::uint64_t stored_schema_version(const Json& raw) {
  const Json* v = member(raw, "settings_schema_version");
  return v && is_whole(*v) ? v->get<std::uint64_t>() : 0;
}

// Tries the whole record even when one member is in question. The answer speaks for the last
// change only if working could be read before it, which is why the salvage code undoes each change
// that fails before making the next.
bool reads(const Json& working) { return app_settings_from_value(working).has_value(); }

// A map (or record) member that fails as a whole keeps the entries that read, each tried on its
// own over what the member held before: one bad entry of a key map costs no other key.
void salvage_entries(Json& working, const std::string& name, const Json& value, const std::optional<Json>& replaced) {
  // The stored object is set aside and the earlier map, or an empty one, takes its place. If even
  // that does not read, the member is no map at all: an object stored where a text belongs ends
  // here, and the earlier value returns.
  working[name] = replaced && replaced->is_object() ? *replaced : Json::object();
  if (!reads(working)) {
    log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", name);
    if (replaced) working[name] = *replaced;
    else working.erase(name);
    return;
  }
  for (const auto& [key, entry] : value.items()) {
    Json& map = working[name];
    // Holds the default entry under the same key, if there is one. A damaged entry falls back to
    // it, while a key without a default is erased.
    std::optional<Json> before;
    if (auto it = map.find(key); it != map.end()) before = *it;
    map[key] = entry;
    if (reads(working)) continue;
    log::warn(kTarget, "Dropping invalid entry '{}' of settings field '{}', keeping the others", key, name);
    if (before) working[name][key] = std::move(*before);
    else working[name].erase(key);
  }
}

// Every member that reads is kept; one that fails is dropped with a warning and keeps its default
// (a map or record member only loses its entries that fail).
AppSettings salvage(const Json& raw) {
  if (!raw.is_object()) {
    log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
    return get_default_settings();
  }
  // Starting from the complete defaults means that a member missing from raw already has its
  // value, and that each failure below can be pinned on the member just laid over them.
  Json working = app_settings_to_value(get_default_settings());
  for (const auto& [name, value] : raw.items()) {
    // Stays empty for a name the defaults do not have; such a member is erased on failure instead
    // of restored.
    std::optional<Json> replaced;
    if (auto it = working.find(name); it != working.end()) replaced = *it;
    working[name] = value;
    if (reads(working)) continue;
    if (value.is_object()) {
      salvage_entries(working, name, value, replaced);
      continue;
    }
    log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", name);
    if (replaced) working[name] = std::move(*replaced);
    else working.erase(name);
  }
  auto record = app_settings_from_value(working);
  if (!record) {
    log::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", record.error());
    return get_default_settings();
  }
  return std::move(*record);
}

// Every text under a key map becomes empty: the keys that read go to the credential store, and
// a copy of a damaged record never holds one in the clear.
Json without_key_texts(Json raw) {
  // Goes down through objects and arrays, since a damaged key map can have any shape. Only texts
  // are emptied; object keys stay, so the copy still shows which entries there were.
  std::function<void(Json&)> blank = [&](Json& v) {
    if (v.is_string()) v = "";
    else if (v.is_structured())
      for (auto& child : v) blank(child);
  };
  if (raw.is_object())
    for (auto collection : {transcription_keys_collection, post_process_keys_collection})
      if (auto it = raw.find(std::string(collection)); it != raw.end()) blank(*it);
  return raw;
}

// Fills members that older records do not have, judged by their absence from raw. A record with a
// selected model but no onboarding_completed counts as onboarded; one without a model does not.
// push_to_talk is translated only while shortcut_activation is missing, so it cannot override a
// choice stored in the newer member.
void presence_steps(const Json& raw, AppSettings& s, bool& changed) {
  if (!member(raw, "onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    changed = true;
  }
  if (!member(raw, "whats_new_last_seen_version")) {
    s.whats_new_last_seen_version.clear();
    changed = true;
  }
  const Json* push_to_talk = member(raw, "push_to_talk");
  if (raw.is_object() && !member(raw, "shortcut_activation") && push_to_talk && push_to_talk->is_boolean()) {
    s.shortcut_activation = push_to_talk->get<bool>() ? ShortcutActivation::push_to_talk : ShortcutActivation::toggle;
    changed = true;
  }
}

// The steps build on each other and run from the oldest up: a record at version 2 skips the first
// two and takes the rest. Only the last step sets changed, which is enough because its condition
// holds whenever an earlier one does.
void apply_settings_migrations(const Json& raw, AppSettings& s, bool& changed) {
  const std::uint64_t v = stored_schema_version(raw);
  // The device is taken from raw and has to be looked at before the next step clears it in s. A
  // version 0 record with device 2 ends with the automatic accelerator and no device.
  if (v == 0) {
    const Json* device = member(raw, "transcribe_gpu_device");
    if (device && is_whole(*device) && device->get<std::uint64_t>() >= 1)
      s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
  }
  if (v <= 1) s.transcribe_gpu_device.reset();
  if (v <= 2) {
    // The old default chord is replaced as the reset target, but the chord in force moves only if
    // it was that default. Someone who had chosen another chord keeps it.
    if (auto it = s.bindings.find("transcribe"); it != s.bindings.end() && it->second.default_binding == "option+space") {
      it->second.default_binding = "option_right";
      if (it->second.current_binding == "option+space") it->second.current_binding = "option_right";
    }
    const Json* retention = member(raw, "recording_retention_period");
    const Json* limit = member(raw, "history_limit");
    // The new retention applies only where neither member shows a choice: the period is missing,
    // not a text or "preserve_limit", and the limit is missing, not a whole number or 5. A stored
    // limit of 20 keeps the period as it was read.
    bool retention_unset = !retention || !retention->is_string() || is_string(retention, "preserve_limit");
    bool limit_unset = !limit || !is_whole(*limit) || limit->get<std::uint64_t>() == 5;
    if (retention_unset && limit_unset) s.recording_retention_period = RecordingRetentionPeriod::months3;
  }
  if (v <= 3) {
    const Json* position = member(raw, "overlay_position");
    // "none" counts as unset here because every_load_steps() turns it into an overlay style,
    // reading it from raw, where this step leaves it untouched.
    bool bottom_or_unset =
        !position || !position->is_string() || is_string(position, "bottom") || is_string(position, "none");
    if (bottom_or_unset && s.overlay_position == OverlayPosition::bottom) {
      s.overlay_position = OverlayPosition::near_text;
      log::info(kTarget, "[settings] overlay position moved from the bottom edge to next to the text (schema 4)");
    }
  }
  if (v <= 4) {
    s.update_checks_enabled = false;
    s.settings_schema_version = current_settings_schema_version;
    changed = true;
  }
}

// Runs after the migrations, since they may clear the GPU device: a version 1 record set to gpu
// loses its device there and is switched to automatic here. first_read_failed forces a write-back,
// so that the salvaged record replaces the damaged one.
void every_load_steps(const Json& raw, AppSettings& s, bool first_read_failed, bool& changed) {
  if (s.transcribe_accelerator == TranscribeAcceleratorSetting::gpu && !s.transcribe_gpu_device) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
    changed = true;
  }
  if (!member(raw, "overlay_style")) {
    s.overlay_style = is_string(member(raw, "overlay_position"), "none") ? OverlayStyle::none : OverlayStyle::live;
    changed = true;
  }
  if (first_read_failed) changed = true;
}

void add_missing_bindings(AppSettings& s, bool& changed) {
  for (auto& binding : default_bindings()) {
    if (s.bindings.contains(binding.id)) continue;
    log::debug(kTarget, "Adding missing binding: {}", binding.id);
    // The id is copied first. Moving the binding into the by-value parameter would empty
    // binding.id, and a reference to it would then no longer hold the map key.
    std::string id = binding.id;
    bindings_insert(s.bindings, id, std::move(binding));
    changed = true;
  }
}

// New default models are inserted after the nearest earlier default model the list holds.
bool ensure_transcription_models(AppSettings& s) {
  bool changed = false;
  for (const auto& def : default_transcription_providers()) {
    auto stored = std::find_if(s.transcription_providers.begin(), s.transcription_providers.end(),
                               [&](const TranscriptionProvider& p) { return p.id == def.id; });
    // A provider missing from the settings is not added here; only the lists of those present are
    // completed.
    if (stored == s.transcription_providers.end()) continue;
    auto& models = stored->models;
    for (std::size_t i = 0; i < def.models.size(); ++i) {
      if (std::find(models.begin(), models.end(), def.models[i]) != models.end()) continue;
      auto at = models.begin();
      // Walks back from the model just before i. With defaults a, b, c and a stored list a, x, c,
      // the missing b lands right after a, giving a, b, x, c. If no earlier default is held, the
      // model goes to the front.
      for (std::size_t k = i; k-- > 0;) {
        auto held = std::find(models.begin(), models.end(), def.models[k]);
        if (held != models.end()) {
          at = held + 1;
          break;
        }
      }
      models.insert(at, def.models[i]);
      changed = true;
    }
  }
  return changed;
}

// Variant names as log lines show them: ctrl_v is CtrlV.
std::string variant(std::string_view stored) {
  std::string out;
  bool upper = true;
  for (char c : stored) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

// Brings the post-processing members in line with the built-in providers: each gets a provider
// entry, a key entry and a model entry, and the provider list is put in the default order. Returns
// whether anything changed, so a second run over the same settings returns false and causes no
// write.
bool ensure_post_process_defaults(AppSettings& s) {
  bool changed = false;
  const auto defaults = default_post_process_providers();
  for (const auto& def : defaults) {
    auto stored = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                               [&](const PostProcessProvider& p) { return p.id == def.id; });
    if (stored == s.post_process_providers.end()) {
      s.post_process_providers.push_back(def);
      changed = true;
    } else {
      // The two capability flags follow the defaults whatever was stored. Label, base URL and the
      // other members of a stored provider are left alone.
      if (stored->supports_structured_output != def.supports_structured_output) {
        log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", def.id,
                   stored->supports_structured_output, def.supports_structured_output);
        stored->supports_structured_output = def.supports_structured_output;
        changed = true;
      }
      if (stored->requires_api_key != def.requires_api_key) {
        stored->requires_api_key = def.requires_api_key;
        changed = true;
      }
    }
    if (!s.post_process_api_keys.keys.contains(def.id)) {
      s.post_process_api_keys.keys.emplace(def.id, "");
      changed = true;
    }
    // Only one provider has a model to offer; the others get an empty name. A stored name is
    // replaced only when it is empty and there is something to put in, so a chosen model stays.
    std::string model = def.id == apple_intelligence_provider_id ? std::string(apple_intelligence_model) : "";
    auto m = s.post_process_models.find(def.id);
    if (m == s.post_process_models.end()) {
      s.post_process_models.emplace(def.id, model);
      changed = true;
    } else if (m->second.empty() && !model.empty()) {
      m->second = model;
      changed = true;
    }
  }
  // The position in the default list. A provider that is not in it gets defaults.size(), which
  // places it behind the built-in ones.
  auto rank = [&](const PostProcessProvider& p) {
    auto it = std::find_if(defaults.begin(), defaults.end(), [&](const PostProcessProvider& d) { return d.id == p.id; });
    return static_cast<std::size_t>(it - defaults.begin());
  };
  auto by_rank = [&](const PostProcessProvider& a, const PostProcessProvider& b) { return rank(a) < rank(b); };
  // Testing first keeps changed false when the order is already right. The sort must be stable
  // because all other providers share one rank and would otherwise lose their order among
  // themselves: x, b, y, a with defaults a, b becomes a, b, x, y.
  if (!std::is_sorted(s.post_process_providers.begin(), s.post_process_providers.end(), by_rank)) {
    std::stable_sort(s.post_process_providers.begin(), s.post_process_providers.end(), by_rank);
    changed = true;
  }
  return changed;
}

SettingsStore::SettingsStore(std::shared_ptr<KvStore> store, std::shared_ptr<KeyVault> keys)
    : store_(std::move(store)), keys_(std::move(keys)) {}

// A read needs the lock as well, because get_locked() may write migrated or repaired settings
// back.
AppSettings SettingsStore::get() {
  std::lock_guard lock(mutex_);
  return get_locked();
}

Status SettingsStore::write(const AppSettings& settings) {
  std::lock_guard lock(mutex_);
  return write_locked(settings);
}

// One lock spans the read, the change and the write, so two updates cannot overwrite each other's
// result. A get() followed by a write() has no such cover.
Status SettingsStore::update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(mutex_);
  AppSettings s = get_locked();
  change(s);
  return write_locked(s);
}

Status SettingsStore::update_if(const std::function<bool(AppSettings&)>& change) {
  std::lock_guard lock(mutex_);
  AppSettings s = get_locked();
  // A false answer discards what change did to its copy. Migrations and repairs made by
  // get_locked() may have been written already.
  if (!change(s)) return {};
  return write_locked(s);
}

// The caller must hold mutex_. A failed write-back does not fail the load: the caller still gets
// the repaired settings, and the same steps are tried again on the next load if the stored record
// stayed as it was.
AppSettings SettingsStore::get_locked() {
  const std::optional<Json> raw = store_->get(std::string(settings_key));
  AppSettings s;
  bool changed = false;
  if (!raw) {
    s = get_default_settings();
    // Keys are filled in before the first write, since write_locked() hands the maps in s to the
    // vault as the state to store.
    keys_->fill(transcription_keys_collection, s.transcription_api_keys);
    keys_->fill(post_process_keys_collection, s.post_process_api_keys);
    (void)write_locked(s);
  } else {
    bool first_read_failed = false;
    if (auto read = app_settings_from_value(*raw)) {
      s = std::move(*read);
    } else {
      // The error describes strings by their length only, so no key reaches the log.
      log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", read.error());
      s = salvage(*raw);
      first_read_failed = true;
      // Has to come before any write below, because the write-back replaces the damaged record in
      // the store.
      keep_damaged_record(*raw);
    }
    keys_->fill(transcription_keys_collection, s.transcription_api_keys);
    keys_->fill(post_process_keys_collection, s.post_process_api_keys);
    presence_steps(*raw, s, changed);
    apply_settings_migrations(*raw, s, changed);
    every_load_steps(*raw, s, first_read_failed, changed);
    add_missing_bindings(s, changed);
    if (changed) (void)write_locked(s);
  }
  bool repaired = ensure_post_process_defaults(s);
  // The call stands left of the || so that it runs even when the first repair has already changed
  // something.
  repaired = ensure_transcription_models(s) || repaired;
  if (repaired) (void)write_locked(s);
  return s;
}

// What salvage drops would vanish at the write-back: the stored record is kept beside the file
// first, without its keys.
void SettingsStore::keep_damaged_record(const Json& raw) {
  // A read-only run leaves nothing behind on disk, and without a path there is no file to keep a
  // copy beside.
  if (store_->read_only() || store_->path().empty()) return;
  Json copy = Json::object();
  copy[std::string(settings_key)] = without_key_texts(raw);
  auto kept = store_->keep_aside(copy.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  if (kept) log::warn(kTarget, "The stored settings as they were are kept in {}", kept->string());
  else log::error(kTarget, "Could not keep a copy of the stored settings: {}", kept.error());
}

// The caller must hold mutex_. A key map that could not be stored does not stop the write: the
// record is set with the form the vault gave back, and the first such failure is returned.
Status SettingsStore::write_locked(const AppSettings& settings) {
  if (store_->read_only()) return fail("the settings are read-only in this run");
  // This value still has the key maps as they are in settings. The loop replaces both before the
  // record reaches the store, so a new key map has to be added to the loop as well.
  Json value = app_settings_to_value(settings);
  const std::optional<Json> current = store_->get(std::string(settings_key));
  Status result;
  for (auto [collection, keys] : {std::pair{transcription_keys_collection, &settings.transcription_api_keys},
                                  std::pair{post_process_keys_collection, &settings.post_process_api_keys}}) {
    // The vault also gets the form now in the store, or nullptr when there is no record or no such
    // member.
    const Json* previous = current ? member(*current, collection) : nullptr;
    auto [form, st] = keys_->store_form(collection, *keys, previous);
    value[std::string(collection)] = std::move(form);
    if (!st && result) result = st;
  }
  store_->set(std::string(settings_key), std::move(value));
  return result;
}

AppSettings SettingsStore::get_logged() {
  AppSettings s = get();
  // Checked first so that the names and counts are not put together for a line nobody logs. Of the
  // API keys, only the number that are set is shown.
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget,
               "Loaded settings: schema {}, model {}, language {}, mode {} ({}), formatting {} via {}, activation {}, "
               "paste {}, overlay {}, log {}, {} replacements, {} snippets, {} custom words, {} prompts, {} app rules, "
               "{} watched folders, {} api keys set",
               s.settings_schema_version, s.selected_model, s.selected_language,
               variant(choice_name(s.transcription_mode)), s.transcription_provider_id,
               s.post_process_enabled ? "on" : "off", s.post_process_provider_id,
               variant(choice_name(s.shortcut_activation)), variant(choice_name(s.paste_method)),
               variant(choice_name(s.overlay_position)), variant(choice_name(s.log_level)), s.word_replacements.size(),
               s.voice_snippets.size(), s.custom_words.size(), s.post_process_prompts.size(), s.app_rules.size(),
               s.watched_folders.size(),
               s.post_process_api_keys.non_empty_count() + s.transcription_api_keys.non_empty_count());
  }
  return s;
}

namespace {

// The first call in the process decides the secret store and the access for good; later calls get
// the same store and their arguments have no effect. Whoever needs a particular access or secret
// store must therefore call before anything reads the settings.
SettingsStore& open_once(std::unique_ptr<platform::SecretStore> secrets, KvStore::Access access) {
  // Initialising a function-local static runs once even when several threads arrive together. The
  // store is never deleted, so code that runs during static destruction can still use it.
  static SettingsStore* store = [&] {
    std::filesystem::path path(settings_store_file);
    if (auto portable_dir = portable::portable_data_dir()) path = *portable_dir / settings_store_file;
    auto kv = KvStore::open(path, access);
    auto folder = portable::app_data_dir();
    // Without an application data folder the vault works in the folder of the settings file.
    auto keys = KeyVault::for_process(folder ? *folder : kv->path().parent_path(), std::move(secrets));
    return new SettingsStore(std::move(kv), std::move(keys));
  }();
  return *store;
}

}  // namespace

// Belongs at startup, ahead of get_settings() and the other free functions: if one of them opens
// the store first, secrets is dropped unused.
SettingsStore& open_process_settings(std::unique_ptr<platform::SecretStore> secrets) {
  return open_once(std::move(secrets), KvStore::Access::read_write);
}

// For a run that must not alter the settings: write_locked() then refuses, and loads still migrate
// and repair, but only in the copy they return.
SettingsStore& open_read_only_process_settings() { return open_once(nullptr, KvStore::Access::read_only); }

// Opens the store for writing without a secret store if nothing has opened it yet; otherwise it
// answers the one already open, which may be read-only.
SettingsStore& process_settings() { return open_once(nullptr, KvStore::Access::read_write); }

AppSettings get_settings() { return process_settings().get(); }
AppSettings get_settings_logged() { return process_settings().get_logged(); }
Status write_settings(const AppSettings& settings) { return process_settings().write(settings); }
Status update_settings(const std::function<void(AppSettings&)>& change) { return process_settings().update(change); }

}  // namespace vorsaline::settings
