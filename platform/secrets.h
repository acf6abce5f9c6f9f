#pragma once
// The credential store: one secret text per (collection, name) pair of this application, such as
// ("transcription_api_keys", "openai"). Implementations: the Secret Service through libsecret,
// and a fake for tests.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or absent when there is none; an error when the store could not be asked.
  virtual Result<std::optional<std::string>> lookup(std::string_view collection, std::string_view name) = 0;
  // Creates or replaces the secret.
  virtual Status store(std::string_view collection, std::string_view name, std::string_view secret) = 0;
  // Removes the secret; removing one that is not there succeeds.
  virtual Status remove(std::string_view collection, std::string_view name) = 0;
  // What the store is, for log lines ("Secret Service", "key file").
  virtual std::string_view kind() const = 0;
};

}  // namespace vorsaline::platform
