/*
 * Runs SettingsStore over settings files put down by hand, and checks what the reader gets, what
 * the stored record becomes and what reaches a fake credential store. Most tests write a record
 * with store_raw(), call open() to build KvStore, KeyVault and SettingsStore afresh over the same
 * path, and read with get(). After that raw() shows the record as the KvStore holds it, while
 * tests about the bytes on disk flush or release the store first. The fake secrets outlive each
 * open(), so a second open() acts as a new process over the same keyring. Log lines are collected
 * throughout, since repairs are reported there and no key may appear in them.
 */
#include "src/settings/settings_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_secrets.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::settings {
namespace src_settings_store_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one temporary directory, one fake credential store and the log lines of a single test. The
// store objects are rebuilt by open() as often as a test needs, and raw() may be called after that
// only.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lang = std::getenv("LC_ALL");
    // Copied because setenv below may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset, so TearDown unsets it again instead of leaving an empty
    // string.
    saved_lang_ = lang ? std::optional<std::string>(lang) : std::nullopt;
    setenv("LC_ALL", "en_US.UTF-8", 1);
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      // Several threads can log at once, as in ConcurrentUpdatesLoseNoChange, so the list is
      // locked here and in lines().
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    });
    log::add_sink(sink_);
    // Read before the filter is replaced, so that TearDown can put the old one back. The trace
    // level then lets lines of every level reach the sink.
    saved_filter_ = log::current_filter();
    log::set_filter(log::Filter{log::Level::trace, {}});
  }
  void TearDown() override {
    // The store goes while the sink and the list behind it still exist. The sink has to be removed
    // before the fixture dies because its callback captures this.
    settings_.reset();
    log::remove_sink(sink_);
    log::set_filter(saved_filter_);
    if (saved_lang_) setenv("LC_ALL", saved_lang_->c_str(), 1);
    else unsetenv("LC_ALL");
  }

  // Opens the store over whatever the file holds now.
  SettingsStore& open(KvStore::Access access = KvStore::Access::read_write) {
    settings_.reset();
    kv_ = std::make_shared<KvStore>(path_, 10s, access);
    auto fake = std::make_unique<platform::FakeSecretStore>();
    // The first call keeps its fake in fake_owner_; later calls throw their new one away and stay
    // with the first. That is how stored keys, failure switches and the lookup count carry over.
    // The raw pointer has to be taken before the move empties fake.
    if (!secrets_) secrets_ = fake.get(), fake_owner_ = std::move(fake);
    // The vault owns just this Forward, so replacing the vault leaves the fake and its contents
    // alone.
    vault_ = std::make_shared<KeyVault>(std::make_unique<Forward>(secrets_));
    settings_ = std::make_unique<SettingsStore>(kv_, vault_);
    return *settings_;
  }
  void store_raw(const Json& settings) {
    // settings_ was handed a share of kv_, so both are released before the file is replaced.
    // Otherwise an earlier store could still write its old record over the new one.
    settings_.reset();
    kv_.reset();
    // path_ lies in a "data" subdirectory that a fresh temporary directory does not have yet. A
    // failed ASSERT here ends this helper and not the calling test.
    ASSERT_TRUE(ensure_private_dir(path_.parent_path()));
    ASSERT_TRUE(write_file_atomic(path_, Json{{"settings", settings}}.dump()));
  }
  // Reads from the KvStore and not from the file, so it shows changes that have not been flushed.
  // It dereferences the result unchecked and needs an open store that holds a record.
  Json raw() { return *kv_->get("settings"); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches any part of a line of the form "level message", so callers can leave out the level or
  // the variable end of a message.
  bool logged(std::string_view text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A store of the defaults, written as they are, with the given changes.
  Json stored_defaults(const Json& patch) {
    // The patch replaces whole top-level members. Patching "transcription_api_keys" with one
    // provider therefore drops the entries of all the others, and a name no setting has is simply
    // added.
    Json v = app_settings_to_value(get_default_settings());
    for (const auto& [name, value] : patch.items()) v[name] = value;
    return v;
  }

  // Lets each open() build a new vault (a new process) over the same secrets.
  struct Forward final : platform::SecretStore {
    explicit Forward(platform::SecretStore* to) : to(to) {}
    Result<std::optional<std::string>> lookup(std::string_view c, std::string_view n) override { return to->lookup(c, n); }
    Status store(std::string_view c, std::string_view n, std::string_view s) override { return to->store(c, n, s); }
    Status remove(std::string_view c, std::string_view n) override { return to->remove(c, n); }
    // The vault puts this text into its message about a failed lookup, which
    // AKeyThatCouldNotBeReadIsNeverRemoved matches word for word.
    std::string_view kind() const override { return "fake secret store"; }
    // Not owned; it must outlive the vault that holds this object.
    platform::SecretStore* to;
  };

  // Declared first because path_ is built from it, and so destroyed last, after the stores that
  // use the directory.
  testing::TempDir dir_;
  fs::path path_ = dir_ / "data" / "settings_store.json";
  std::shared_ptr<KvStore> kv_;
  // Declared before vault_ and settings_, so it is destroyed after them and the pointer inside
  // Forward stays valid until they are gone.
  std::unique_ptr<platform::FakeSecretStore> fake_owner_;
  platform::FakeSecretStore* secrets_ = nullptr;
  std::shared_ptr<KeyVault> vault_;
  std::unique_ptr<SettingsStore> settings_;
  std::shared_ptr<log::Sink> sink_;
  log::Filter saved_filter_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<std::string> saved_lang_;
};

TEST_F(SettingsStoreTest, FirstRunWritesTheDefaults) {
  auto s = open().get();
  EXPECT_EQ(s, get_default_settings());
  // The rest of the test reads the file itself, so the record has to be on disk by now.
  ASSERT_TRUE(kv_->flush());
  auto file = read_json_file(path_);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->contains("settings"));
  EXPECT_EQ(*app_settings_from_value((*file)["settings"]), get_default_settings());
}

TEST_F(SettingsStoreTest, AStoredRecordAtTheCurrentSchemaIsNotRewritten) {
  // Version 6 is above the 5 at which the migrations below end. The number has to survive as it is
  // and not be set back.
  Json stored = stored_defaults({{"settings_schema_version", 6}, {"theme", "dark"}});
  store_raw(stored);
  auto before = *read_file(path_);
  auto s = open().get();
  EXPECT_EQ(s.settings_schema_version, 6u);
  EXPECT_EQ(s.theme, Theme::dark);
  EXPECT_EQ(raw(), stored);
  // With both handles released, nothing is left that could still write. Comparing the bytes also
  // catches a rewrite that changes just the formatting, which the JSON comparison above would
  // miss.
  settings_.reset();
  kv_.reset();
  EXPECT_EQ(*read_file(path_), before);
}

TEST_F(SettingsStoreTest, SalvageKeepsEveryValidMember) {
  // Two kinds of bad value: a string that names no log level, and null where a bool belongs. Each
  // costs its own field and leaves the valid ones as stored.
  store_raw(stored_defaults({{"log_level", "loud"}, {"theme", "dark"}, {"custom_words", {"Keffa"}},
                             {"audio_feedback", nullptr}, {"from_a_newer_version", 1}}));
  auto s = open().get();
  EXPECT_EQ(s.log_level, LogLevel::debug);
  EXPECT_FALSE(s.audio_feedback);
  EXPECT_EQ(s.theme, Theme::dark);
  EXPECT_EQ(s.custom_words, std::vector<std::string>{"Keffa"});
  EXPECT_TRUE(logged("Failed to parse stored settings ("));
  EXPECT_TRUE(logged("Dropping invalid settings field 'log_level', keeping its default"));
  EXPECT_TRUE(logged("Dropping invalid settings field 'audio_feedback', keeping its default"));
  EXPECT_FALSE(logged("'theme'"));
  // Written back repaired, without the member no field has.
  EXPECT_EQ(raw()["log_level"], "debug");
  EXPECT_FALSE(raw().contains("from_a_newer_version"));
}

TEST_F(SettingsStoreTest, ANonObjectFallsBackToDefaults) {
  store_raw("not settings");
  auto s = open().get();
  EXPECT_TRUE(logged("Stored settings are not a JSON object; falling back to defaults"));
  // These are the values of a fresh install. A record that is an object but lacks
  // onboarding_completed can come out differently: PresenceSteps gets true from one.
  EXPECT_FALSE(s.onboarding_completed);
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_FALSE(s.update_checks_enabled);
  EXPECT_EQ(s.settings_schema_version, 5u);
  EXPECT_TRUE(raw().is_object());
  EXPECT_EQ(raw()["whats_new_last_seen_version"], "");
}

TEST_F(SettingsStoreTest, PresenceSteps) {
  // The record has three members, so the outcome depends on what is absent. With no
  // shortcut_activation, the old push_to_talk flag decides: true gives push_to_talk, false gives
  // toggle.
  store_raw(Json{{"settings_schema_version", 5}, {"push_to_talk", true}, {"selected_model", "m"}});
  auto s = open().get();
  EXPECT_EQ(s.shortcut_activation, ShortcutActivation::push_to_talk);
  EXPECT_TRUE(s.onboarding_completed);
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_EQ(s.bindings.size(), 7u);
  EXPECT_TRUE(logged("Adding missing binding: transcribe"));

  store_raw(Json{{"settings_schema_version", 5}, {"push_to_talk", false}});
  EXPECT_EQ(open().get().shortcut_activation, ShortcutActivation::toggle);
  // A flag that is not a bool decides nothing, and the activation ends as hold_or_toggle.
  store_raw(Json{{"settings_schema_version", 5}, {"push_to_talk", "yes"}});
  EXPECT_EQ(open().get().shortcut_activation, ShortcutActivation::hold_or_toggle);
}

TEST_F(SettingsStoreTest, Migrations) {
  // No version counts as older than every step, so all of them run: the GPU choice goes back to
  // automatic, device 2 is forgotten and update checks are switched off.
  store_raw(Json{{"transcribe_gpu_device", 2}, {"transcribe_accelerator", "gpu"}, {"update_checks_enabled", true}});
  auto s = open().get();
  EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
  EXPECT_EQ(s.transcribe_gpu_device, std::nullopt);
  EXPECT_EQ(s.settings_schema_version, 5u);
  EXPECT_FALSE(s.update_checks_enabled);
  // The new version is stored with the result, so the next start does not repeat the steps and
  // undo what the user has chosen since.
  EXPECT_EQ(raw()["settings_schema_version"], 5);

  // From schema 3, "bottom" moves to near_text, while "top" in the next record stays.
  store_raw(Json{{"settings_schema_version", 3}, {"overlay_position", "bottom"}});
  EXPECT_EQ(open().get().overlay_position, OverlayPosition::near_text);
  EXPECT_TRUE(logged("[settings] overlay position moved from the bottom edge to next to the text (schema 4)"));
  store_raw(Json{{"settings_schema_version", 3}, {"overlay_position", "top"}});
  EXPECT_EQ(open().get().overlay_position, OverlayPosition::top);

  // Builds a schema 2 record whose default is the old "option+space". The parameter is the
  // shortcut in use, which decides whether that one moves too.
  auto with_binding = [](const char* current) {
    return Json{{"settings_schema_version", 2},
                {"bindings",
                 {{"transcribe", {{"id", "transcribe"}, {"name", "Transcribe"}, {"description", "d"},
                                  {"default_binding", "option+space"}, {"current_binding", current}}}}}};
  };
  // The shortcut in use equals the old default, so both change to option_right.
  store_raw(with_binding("option+space"));
  auto b = open().get().bindings.at("transcribe");
  EXPECT_EQ(b.default_binding, "option_right");
  EXPECT_EQ(b.current_binding, "option_right");
  // Here the user picked another shortcut: the default changes, the one in use stays.
  store_raw(with_binding("option+shift+space"));
  b = open().get().bindings.at("transcribe");
  EXPECT_EQ(b.default_binding, "option_right");
  EXPECT_EQ(b.current_binding, "option+shift+space");

  // At schema 2, preserve_limit survives with a history_limit of 10 but becomes months3 with 5 or
  // with none. The last row has the same 5 at schema 5, where the step no longer applies.
  struct Retention {
    Json stored;
    RecordingRetentionPeriod expected;
  } retention[] = {
      {{{"settings_schema_version", 2}, {"recording_retention_period", "preserve_limit"}, {"history_limit", 10}},
       RecordingRetentionPeriod::preserve_limit},
      {{{"settings_schema_version", 2}, {"recording_retention_period", "preserve_limit"}, {"history_limit", 5}},
       RecordingRetentionPeriod::months3},
      {{{"settings_schema_version", 2}, {"recording_retention_period", "preserve_limit"}},
       RecordingRetentionPeriod::months3},
      {{{"settings_schema_version", 5}, {"recording_retention_period", "preserve_limit"}, {"history_limit", 5}},
       RecordingRetentionPeriod::preserve_limit},
  };
  for (const auto& r : retention) {
    store_raw(r.stored);
    EXPECT_EQ(open().get().recording_retention_period, r.expected) << r.stored.dump();
  }

  // "none" as a position becomes overlay_style none. The position still needs a valid value, so it
  // turns into bottom, in the stored record as well.
  store_raw(Json{{"settings_schema_version", 5}, {"overlay_position", "none"}});
  auto none = open().get();
  EXPECT_EQ(none.overlay_style, OverlayStyle::none);
  EXPECT_EQ(none.overlay_position, OverlayPosition::bottom);
  EXPECT_EQ(raw()["overlay_position"], "bottom");
}

TEST_F(SettingsStoreTest, ServiceTablesAreRepaired) {
  Json stored = stored_defaults(Json::object());
  auto providers = stored["post_process_providers"];
  Json custom = {{"id", "mine"}, {"label", "Mine"}, {"base_url", "http://127.0.0.1:5/v1"}};
  // The user's own provider comes first and "zai" is left out, so the repair has both an order and
  // a gap to mend.
  Json reordered = Json::array({custom});
  for (const auto& p : providers)
    if (p["id"] != "zai") reordered.push_back(p);
  // Index 1, because "mine" took index 0.
  reordered[1]["supports_structured_output"] = false;  // openai: repaired from the default
  stored["post_process_providers"] = reordered;
  // One model entry is missing and one is empty. The missing one comes back as an empty string,
  // while apple_intelligence gets its fixed name.
  stored["post_process_models"].erase("zai");
  stored["post_process_models"]["apple_intelligence"] = "";
  stored["transcription_providers"][0]["models"] = {"gpt-transcribe", "whisper-1"};
  store_raw(stored);
  auto s = open().get();
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  // Built-in providers return to their own order with "zai" back in second place, and the user's
  // entry follows them instead of being dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "bedrock_mantle", "lm_studio", "custom", "mine"}));
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_TRUE(logged("Updating supports_structured_output for provider 'openai' from false to true"));
  EXPECT_EQ(s.post_process_models.at("zai"), "");
  EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  // The missing models are put in between the two stored ones, so whisper-1 ends up last again.
  EXPECT_EQ(s.transcription_providers[0].models,
            (std::vector<std::string>{"gpt-transcribe", "gpt-4o-transcribe", "gpt-4o-mini-transcribe",
                                      "gpt-4o-transcribe-diarize", "whisper-1"}));
  // What was written back must parse to exactly what the caller got, or the next start would
  // repair again.
  EXPECT_EQ(*app_settings_from_value(raw()), s);
}

TEST_F(SettingsStoreTest, ApiKeysLiveInTheCredentialStore) {
  store_raw(stored_defaults({{"transcription_api_keys", {{"openai", "sk-legacy"}}}}));
  auto s = open().get();
  EXPECT_EQ(s.transcription_api_keys.key("openai"), "sk-legacy");  // in use at once
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "sk-legacy");  // moves at the next save

  // The change concerns groq alone, but a save moves every key it finds. That is why the openai
  // key leaves the record too; an empty string stays in its place.
  auto st = settings_->update([](AppSettings& a) { a.post_process_api_keys.keys["groq"] = "gsk-new"; });
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(raw()["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "");
  EXPECT_EQ(secrets_->contents().at({"transcription_api_keys", "openai"}), "sk-legacy");
  ASSERT_TRUE(kv_->flush());
  auto file = *read_file(path_);
  EXPECT_EQ(file.find("sk-legacy"), std::string::npos);
  EXPECT_EQ(file.find("gsk-new"), std::string::npos);

  // A new process reads the keys back from the credential store, once each.
  auto again = open().get();
  EXPECT_EQ(again.transcription_api_keys.key("openai"), "sk-legacy");
  EXPECT_EQ(again.post_process_api_keys.key("groq"), "gsk-new");
  // A second get() on the same store must be answered from memory, so the count may not rise.
  int lookups = secrets_->lookups();
  settings_->get();
  EXPECT_EQ(secrets_->lookups(), lookups);

  // Emptied in the window: the item goes, and the next load has no key.
  ASSERT_TRUE(settings_->update([](AppSettings& a) { a.transcription_api_keys.keys["openai"] = ""; }));
  EXPECT_FALSE(secrets_->contents().contains({"transcription_api_keys", "openai"}));
  EXPECT_EQ(open().get().transcription_api_keys.key("openai"), "");
}

TEST_F(SettingsStoreTest, AFailingCredentialStoreNeverLosesAKey) {
  // Called just to create the fake, since secrets_ is null until the first open(). The failure
  // switch can then be set before the record is loaded.
  open();
  secrets_->fail_stores(true);
  store_raw(stored_defaults({{"transcription_api_keys", {{"openai", "sk-legacy"}}}}));
  auto s = open().get();
  EXPECT_EQ(s.transcription_api_keys.key("openai"), "sk-legacy");
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "sk-legacy");  // kept until the store takes it
  // The status is a failure although the change holds in memory. Its text has to name the provider
  // without quoting the key.
  auto st = settings_->update([](AppSettings& a) { a.post_process_api_keys.keys["openai"] = "sk-new"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("openai"), std::string::npos);
  EXPECT_EQ(st.error().find("sk-"), std::string::npos);
  EXPECT_EQ(raw()["post_process_api_keys"]["openai"], "");  // a new key never goes into the file
  EXPECT_EQ(settings_->get().post_process_api_keys.key("openai"), "sk-new");  // in memory for this run

  // A store that says yes but keeps nothing is caught by the read-back.
  secrets_->fail_stores(false);
  secrets_->drop_stores(true);
  // Writing unchanged settings tries the move again. The old key must stay in the record until the
  // credential store returns it.
  EXPECT_FALSE(settings_->write(settings_->get()));
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "sk-legacy");

  secrets_->drop_stores(false);
  // Once the store works, the same write moves both keys: the old one from the record and the new
  // one that until now existed in memory alone.
  EXPECT_TRUE(settings_->write(settings_->get()));
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "");
  EXPECT_EQ(secrets_->contents().at({"post_process_api_keys", "openai"}), "sk-new");
  for (const auto& l : lines()) EXPECT_EQ(l.find("sk-"), std::string::npos) << l;
}

TEST_F(SettingsStoreTest, AKeyThatCouldNotBeReadIsNeverRemoved) {
  open();
  // Put straight into the credential store, so the settings learn of it by lookup alone, and that
  // fails from the next line on.
  ASSERT_TRUE(secrets_->store("transcription_api_keys", "openai", "sk-kept"));
  secrets_->fail_lookups(true);
  auto s = open().get();
  EXPECT_EQ(s.transcription_api_keys.key("openai"), "");
  EXPECT_TRUE(logged("Could not read the API key of provider 'openai' from the fake secret store"));
  // An unrelated save while the key reads as empty. Empty means "removed by the user" elsewhere,
  // so the vault has to tell an unread key from an emptied one, or this save would delete it.
  ASSERT_TRUE(settings_->update([](AppSettings& a) { a.theme = Theme::light; }));
  EXPECT_EQ(secrets_->contents().at({"transcription_api_keys", "openai"}), "sk-kept");
  secrets_->fail_lookups(false);
  EXPECT_EQ(open().get().transcription_api_keys.key("openai"), "sk-kept");
}

TEST_F(SettingsStoreTest, NoKeyReachesTheLog) {
  // One field is a string where a map belongs and is dropped whole. The other is a map with one
  // bad entry and loses just that entry. Both hold text that must stay out of the log.
  store_raw(stored_defaults({{"transcription_api_keys", "sk-SECRET"}, {"post_process_api_keys", {{"openai", "sk-SECRET2"}, {"zai", 5}}}}));
  auto s = open().get_logged();
  EXPECT_TRUE(logged("Dropping invalid settings field 'transcription_api_keys'"));
  EXPECT_TRUE(logged("Dropping invalid entry 'zai' of settings field 'post_process_api_keys', keeping the others"));
  EXPECT_EQ(secrets_->contents().at({"post_process_api_keys", "openai"}), "sk-SECRET2");
  // The summary counts 1 key: SECRET2 was kept, while SECRET went with its dropped field.
  EXPECT_TRUE(logged("Loaded settings: schema 5, model , language auto, mode Local (openai), formatting on via "
                     "apple_intelligence, activation HoldOrToggle, paste CtrlV, overlay NearText, log Debug, "
                     "0 replacements, 0 snippets, 0 custom words, 2 prompts, 0 app rules, 0 watched folders, "
                     "1 api keys set"));
  for (const auto& l : lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

// One bad entry costs a key map nothing else: the legacy key moves to the credential store, and
// the record as it was is kept aside, without the key.
TEST_F(SettingsStoreTest, SalvageKeepsTheValidEntriesOfAMapAndTheRecordAsItWas) {
  // Neither 5 nor the array [1] is a string, so groq and zai are the entries that get dropped.
  store_raw(stored_defaults({{"transcription_api_keys", {{"openai", "sk-legacy"}, {"groq", 5}}},
                             {"post_process_models", {{"openai", "gpt"}, {"zai", {1}}}}}));
  auto s = open().get();
  EXPECT_EQ(s.transcription_api_keys.key("openai"), "sk-legacy");
  EXPECT_EQ(s.transcription_api_keys.key("groq"), "");
  EXPECT_EQ(s.post_process_models.at("openai"), "gpt");
  EXPECT_EQ(s.post_process_models.at("zai"), "");
  EXPECT_TRUE(logged("Dropping invalid entry 'groq' of settings field 'transcription_api_keys', keeping the others"));
  EXPECT_TRUE(logged("Dropping invalid entry 'zai' of settings field 'post_process_models', keeping the others"));
  // The repaired record is saved during the load, so the key moves at once. With a valid record,
  // as in ApiKeysLiveInTheCredentialStore, it waits for the next save.
  EXPECT_EQ(secrets_->contents().at({"transcription_api_keys", "openai"}), "sk-legacy");
  EXPECT_EQ(raw()["transcription_api_keys"]["openai"], "");

  // The end of the file name varies, so the copy is found by its prefix.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(path_.parent_path()))
    if (e.path().filename().string().starts_with("settings_store.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  auto kept = read_json_file(aside[0]);
  ASSERT_TRUE(kept) << kept.error();
  // The invalid 5 is kept for recovery, while the readable key is blanked in the copy too.
  EXPECT_EQ((*kept)["settings"]["transcription_api_keys"], (Json{{"openai", ""}, {"groq", 5}}));
  EXPECT_EQ((*kept)["settings"]["post_process_models"]["zai"], Json{1});
  EXPECT_TRUE(logged("The stored settings as they were are kept in " + aside[0].string()));
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesLoseNoChange) {
  auto& store = open();
  // Writes the first-run defaults before the threads start, so they compete over updates alone.
  store.get();
  // Each function sets a different field. If two updates read the same old settings, the later
  // write would wipe out the other's field and the final check would fail.
  const std::vector<std::function<void(AppSettings&)>> flips = {
      [](AppSettings& s) { s.audio_feedback = true; },     [](AppSettings& s) { s.start_hidden = true; },
      [](AppSettings& s) { s.debug_mode = true; },         [](AppSettings& s) { s.auto_submit = true; },
      [](AppSettings& s) { s.command_mode = true; },       [](AppSettings& s) { s.experimental_enabled = true; },
      [](AppSettings& s) { s.mute_while_recording = true; }, [](AppSettings& s) { s.lazy_stream_close = true; },
  };
  std::vector<std::thread> threads;
  for (const auto& flip : flips)
    threads.emplace_back([&store, flip] {
      // Repeating gives 8 threads times 5 updates, or 40, more chances to overlap. A failed ASSERT
      // leaves just this lambda.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.update(flip));
    });
  for (auto& t : threads) t.join();
  auto s = store.get();
  EXPECT_TRUE(s.audio_feedback && s.start_hidden && s.debug_mode && s.auto_submit && s.command_mode &&
              s.experimental_enabled && s.mute_while_recording && s.lazy_stream_close);
}

// A process killed while it saves, or a file cut short, never costs the person their settings.
TEST_F(SettingsStoreTest, CrashesNeverReplaceSettingsWithDefaults) {
  store_raw(stored_defaults({{"theme", "dark"}, {"custom_words", {"Keffa"}}}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child builds its own stores, as fork copies no thread but the calling one. Its loop has no
  // exit, so it cannot return into the test runner and ends by SIGKILL.
  if (child == 0) {
    auto kv = std::make_shared<KvStore>(path_, 1ms);
    SettingsStore store(kv, std::make_shared<KeyVault>(std::make_unique<platform::FakeSecretStore>()));
    // The growing number gives each save a changed record to write, so the kill can land in the
    // middle of one.
    for (int i = 0;; ++i) {
      (void)store.update([i](AppSettings& s) { s.history_limit = static_cast<std::uint64_t>(i); });
      kv->flush();
    }
  }
  std::this_thread::sleep_for(80ms);
  ::kill(child, SIGKILL);
  // Waiting makes sure the child is gone before the parent opens the file. The child changed
  // nothing but history_limit, so theme and words must be as stored.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto s = open().get();
  EXPECT_EQ(s.theme, Theme::dark);
  EXPECT_EQ(s.custom_words, std::vector<std::string>{"Keffa"});

  // Truncated: the damaged file is set aside for recovery before the defaults are written.
  settings_.reset();
  kv_.reset();
  // Half of a JSON object lacks its closing brace and cannot parse.
  auto text = *read_file(path_);
  ASSERT_TRUE(write_file_atomic(path_, text.substr(0, text.size() / 2)));
  auto fresh = open().get();
  EXPECT_EQ(fresh.theme, Theme::system);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(path_.parent_path()))
    if (e.path().filename().string().starts_with("settings_store.json.corrupt-")) aside.push_back(e.path());
  // Exactly one copy also shows that the file left by the killed child was readable and did not
  // have to be set aside.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*read_file(aside[0]), text.substr(0, text.size() / 2));
}

// The headless run's store: repairs and migrations reach the reader, never the file.
TEST_F(SettingsStoreTest, AReadOnlyStoreNeverWrites) {
  // With no file, the defaults come from memory. Both the update and the flush report failure, and
  // no file may appear.
  SettingsStore& fresh = open(KvStore::Access::read_only);
  EXPECT_EQ(fresh.get().selected_model, get_default_settings().selected_model);
  EXPECT_FALSE(fresh.update([](AppSettings& s) { s.selected_model = "changed"; }));
  EXPECT_FALSE(kv_->flush());
  EXPECT_FALSE(fs::exists(path_));

  // A record without version or bindings needs migration and repair, which would make a writable
  // store save it.
  store_raw(Json{{"selected_model", "kept"}});
  const std::string before = *read_file(path_);
  SettingsStore& old = open(KvStore::Access::read_only);
  AppSettings s = old.get();
  EXPECT_EQ(s.selected_model, "kept");
  EXPECT_FALSE(s.bindings.empty());  // filled in for the reader
  kv_->flush();
  EXPECT_EQ(*read_file(path_), before);
}

}  // namespace
}  // namespace src_settings_store_test
}  // namespace vorsaline::settings
