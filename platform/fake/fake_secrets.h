#pragma once
// A credential store in memory for tests, which can be told to fail or to lose what it stores.
#include <map>
#include <mutex>
#include <utility>

#include "platform/secrets.h"

namespace vorsaline::platform {

class FakeSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view collection, std::string_view name) override;
  Status store(std::string_view collection, std::string_view name, std::string_view secret) override;
  Status remove(std::string_view collection, std::string_view name) override;
  std::string_view kind() const override { return "fake secret store"; }

  // Scripting.
  void fail_lookups(bool fail);
  void fail_stores(bool fail);
  // Stores report success but keep nothing (a read-back then finds no secret).
  void drop_stores(bool drop);
  std::map<std::pair<std::string, std::string>, std::string> contents() const;
  int lookups() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  bool fail_lookups_ = false;
  bool fail_stores_ = false;
  bool drop_stores_ = false;
  int lookups_ = 0;
};

}  // namespace vorsaline::platform
