// Against the Secret Service of the test desktop (an unlocked gnome-keyring on a private bus).
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"
#include "platform/secrets.h"
#include "src/settings/api_keys.h"
#include "src/settings/settings_store.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::settings {
namespace src_settings_secret_service_desktop_test {
namespace {

// Names of this run only, so that runs never see each other's items.
std::string unique(std::string_view base) { return std::string(base) + "-" + std::to_string(::getpid()); }

TEST(SecretServiceDesktop, StoreLookupAndRemove) {
  auto store = platform::make_secret_service_store();
  ASSERT_NE(store, nullptr) << "no Secret Service on the test desktop's bus";
  EXPECT_EQ(store->kind(), "Secret Service");
  const std::string collection = unique("transcription_api_keys");
  auto none = store->lookup(collection, "openai");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store->store(collection, "openai", "sk-one"));
  ASSERT_TRUE(store->store(collection, "openai", "sk-two"));  // replaces
  ASSERT_TRUE(store->store(collection, "groq", "gsk \u00e9 \"quoted\""));
  EXPECT_EQ(**store->lookup(collection, "openai"), "sk-two");
  EXPECT_EQ(**store->lookup(collection, "groq"), "gsk \u00e9 \"quoted\"");
  EXPECT_EQ(*store->lookup(unique("post_process_api_keys"), "openai"), std::nullopt);  // each map its own items

  ASSERT_TRUE(store->remove(collection, "openai"));
  ASSERT_TRUE(store->remove(collection, "openai"));  // removing what is gone succeeds
  EXPECT_EQ(*store->lookup(collection, "openai"), std::nullopt);
  ASSERT_TRUE(store->remove(collection, "groq"));
}

TEST(SecretServiceDesktop, SettingsKeysGoThroughTheKeyring) {
  testing::TempDir dir;
  auto path = dir / "settings_store.json";
  // The real collections: this desktop's keyring exists only for this test run.
  {
    auto vault = KeyVault::for_process(dir.path(), platform::make_secret_service_store());
    ASSERT_EQ(vault->kind(), "Secret Service");
    SettingsStore store(std::make_shared<KvStore>(path), vault);
    store.get();
    ASSERT_TRUE(store.update([](AppSettings& s) { s.transcription_api_keys.keys["openai"] = "sk-desktop"; }));
    EXPECT_EQ((*store.store().get("settings"))["transcription_api_keys"]["openai"], "");
  }
  {
    SettingsStore store(std::make_shared<KvStore>(path), KeyVault::for_process(dir.path(), platform::make_secret_service_store()));
    EXPECT_EQ(store.get().transcription_api_keys.key("openai"), "sk-desktop");
    ASSERT_TRUE(store.update([](AppSettings& s) { s.transcription_api_keys.keys["openai"] = ""; }));
  }
  auto service = platform::make_secret_service_store();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(*service->lookup("transcription_api_keys", "openai"), std::nullopt);
}

}  // namespace
}  // namespace src_settings_secret_service_desktop_test
}  // namespace vorsaline::settings
