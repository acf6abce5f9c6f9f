/*
 * Checks the JSON file that holds API keys by group and provider: storing, lookup and removal, its
 * permissions, how it treats a damaged file, and its use by KeyVault when no secret service can be
 * reached. A lookup answers in two layers: the outer result says whether the file could be read,
 * the inner optional whether the key is in it.
 */
#include "src/settings/key_file.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/settings/api_keys.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::settings {
namespace src_settings_key_file_test {
namespace {

TEST(KeyFile, KeepsKeysInAPrivateFile) {
  testing::TempDir dir;
  auto path = dir / "data" / "api_keys.json";
  KeyFile keys(path);
  // The file doesn't exist yet, and that counts as an absent key, not an error: the outer result
  // holds a value.
  EXPECT_EQ(*keys.lookup("transcription_api_keys", "openai"), std::nullopt);
  ASSERT_TRUE(keys.store("transcription_api_keys", "openai", "sk-1"));
  ASSERT_TRUE(keys.store("post_process_api_keys", "openai", "sk-2"));
  EXPECT_EQ(**keys.lookup("transcription_api_keys", "openai"), "sk-1");
  // A second KeyFile on the same path finds the key, so it was on disk by the time store returned.
  EXPECT_EQ(**KeyFile(path).lookup("post_process_api_keys", "openai"), "sk-2");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(keys.remove("transcription_api_keys", "openai"));
  EXPECT_EQ(*keys.lookup("transcription_api_keys", "openai"), std::nullopt);
  EXPECT_EQ(**keys.lookup("post_process_api_keys", "openai"), "sk-2");
}

TEST(KeyFile, ADamagedFileIsNeverOverwritten) {
  testing::TempDir dir;
  auto path = dir / "api_keys.json";
  ASSERT_TRUE(write_file_atomic(path, "{\"transcription_api_keys\": {\"openai\": \"sk-"));
  KeyFile keys(path);
  // This tests the outer result: text cut off inside a string gives an error, so a caller can tell
  // damage from a missing key.
  EXPECT_FALSE(keys.lookup("transcription_api_keys", "openai"));
  EXPECT_FALSE(keys.store("transcription_api_keys", "groq", "k"));
  EXPECT_EQ(*read_file(path), "{\"transcription_api_keys\": {\"openai\": \"sk-");
}

}  // namespace
}  // namespace src_settings_key_file_test
}  // namespace vorsaline::settings

namespace vorsaline::settings {
namespace src_settings_key_file_test {
namespace {

TEST(KeyFile, IsWhereKeysGoWithoutASecretService) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The environment belongs to the whole process, so the old values are kept and put back for
  // later tests.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no bus socket in it
  std::vector<std::string> warnings;
  auto sink = log::make_callback_sink([&](const log::Record& r) {
    if (r.level == log::Level::warn) warnings.emplace_back(r.message);
  });
  // The sink is attached only around for_process, so the single warning counted below comes from
  // choosing the vault.
  log::add_sink(sink);
  auto vault = KeyVault::for_process(dir.path(), nullptr);
  log::remove_sink(sink);
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  EXPECT_EQ(vault->kind(), "key file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("api_keys.json"), std::string::npos);

  SecretMap keys{{{"openai", "sk-file"}}};
  auto [form, st] = vault->store_form("transcription_api_keys", keys, nullptr);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(form, (Json{{"openai", ""}}));
  EXPECT_EQ(**KeyFile(dir / "api_keys.json").lookup("transcription_api_keys", "openai"), "sk-file");
}

}  // namespace
}  // namespace src_settings_key_file_test
}  // namespace vorsaline::settings
