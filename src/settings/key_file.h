#pragma once
// The credential store where no Secret Service answers: one JSON file, mode 0600, in the
// application data folder, holding {collection: {name: secret}}.
#include <filesystem>
#include <mutex>

#include "platform/secrets.h"
#include "src/base/json_util.h"

namespace vorsaline::settings {

inline constexpr std::string_view key_file_name = "api_keys.json";

class KeyFile final : public platform::SecretStore {
 public:
  explicit KeyFile(std::filesystem::path path);
  Result<std::optional<std::string>> lookup(std::string_view collection, std::string_view name) override;
  Status store(std::string_view collection, std::string_view name, std::string_view secret) override;
  Status remove(std::string_view collection, std::string_view name) override;
  std::string_view kind() const override { return "key file"; }

 private:
  Result<Json> read_locked() const;
  Status change(std::string_view collection, std::string_view name, const std::optional<std::string_view>& secret);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace vorsaline::settings
