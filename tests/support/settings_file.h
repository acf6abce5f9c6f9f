#pragma once
// A settings store over a real file in a scratch folder, as the program keeps its settings, and
// what that file holds read back the way the next start would read it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fake/fake_secrets.h"
#include "src/base/json_util.h"
#include "src/settings/app_settings.h"
#include "src/settings/settings_store.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    kv_ = std::make_shared<KvStore>(dir_ / "settings_store.json", 10s);
    store_ = std::make_unique<settings::SettingsStore>(
        kv_, std::make_shared<settings::KeyVault>(std::make_unique<platform::FakeSecretStore>()));
  }

  // The settings as stored in the file.
  settings::AppSettings stored() {
    kv_->flush();
    auto doc = parse_json(file_text(dir_ / "settings_store.json"));
    EXPECT_TRUE(doc);
    auto s = settings::app_settings_from_value((*doc)["settings"]);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : settings::AppSettings{};
  }

  TempDir dir_;
  std::shared_ptr<KvStore> kv_;
  std::unique_ptr<settings::SettingsStore> store_;
};

}  // namespace vorsaline::testing
