/*
 * Secrets live in a map keyed by the pair of collection and name, and switches set by the test
 * decide whether an operation reaches that map. The methods hold one mutex for their whole body,
 * so a changed switch applies from the next call on.
 */
#include "platform/fake/fake_secrets.h"

namespace vorsaline::platform {

Result<std::optional<std::string>> FakeSecretStore::lookup(std::string_view collection, std::string_view name) {
  std::lock_guard lock(mutex_);
  // Counted before the refusal check, so refused lookups count too.
  ++lookups_;
  if (fail_lookups_) return fail("the fake secret store refuses lookups");
  auto it = secrets_.find({std::string(collection), std::string(name)});
  // A missing secret is a success holding an empty optional, distinct from a failure.
  if (it == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status FakeSecretStore::store(std::string_view collection, std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (fail_stores_) return fail("the fake secret store refuses stores");
  // A dropped store leaves an earlier secret under the same pair in place.
  if (!drop_stores_) secrets_[{std::string(collection), std::string(name)}] = std::string(secret);
  return {};
}

Status FakeSecretStore::remove(std::string_view collection, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (fail_stores_) return fail("the fake secret store refuses removals");
  // Erasing an absent pair does nothing, so that removal succeeds as well.
  secrets_.erase({std::string(collection), std::string(name)});
  return {};
}

void FakeSecretStore::fail_lookups(bool fail) {
  std::lock_guard lock(mutex_);
  fail_lookups_ = fail;
}

void FakeSecretStore::fail_stores(bool fail) {
  std::lock_guard lock(mutex_);
  fail_stores_ = fail;
}

void FakeSecretStore::drop_stores(bool drop) {
  std::lock_guard lock(mutex_);
  drop_stores_ = drop;
}

std::map<std::pair<std::string, std::string>, std::string> FakeSecretStore::contents() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

int FakeSecretStore::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

}  // namespace vorsaline::platform
