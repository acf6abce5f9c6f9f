// libFuzzer target: the input as settings_store.json. The store is read as at start-up, the
// record is salvaged, migrated and repaired, and written back through an in-memory credential
// store. A second read of what was written back must give the same record and hold no key.
#include <cstdint>
#include <map>
#include <memory>

#include "src/settings/settings_store.h"
#include "tools/fuzz/reader_fuzz.h"

namespace {

using namespace vorsaline;

class MemorySecrets final : public platform::SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view c, std::string_view n) override {
    auto it = secrets_.find({std::string(c), std::string(n)});
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status store(std::string_view c, std::string_view n, std::string_view s) override {
    secrets_[{std::string(c), std::string(n)}] = std::string(s);
    return {};
  }
  Status remove(std::string_view c, std::string_view n) override {
    secrets_.erase({std::string(c), std::string(n)});
    return {};
  }
  std::string_view kind() const override { return "memory"; }

 private:
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  if (!file.write(data, size)) return 0;
  // Read-only: the file is read exactly as at start-up, and a damaged one is not moved.
  auto on_disk = std::make_shared<KvStore>(file.path(), KvStore::default_debounce, KvStore::Access::read_only);
  auto raw = on_disk->get(std::string(settings::settings_key));
  if (!raw) return 0;
  auto memory = std::make_shared<KvStore>(std::filesystem::path());
  memory->set(std::string(settings::settings_key), *raw);
  auto vault = std::make_shared<settings::KeyVault>(std::make_unique<MemorySecrets>());
  settings::SettingsStore store(memory, vault);
  const settings::AppSettings first = store.get();
  if (!(store.get() == first)) __builtin_trap();
  const Json written = *memory->get(std::string(settings::settings_key));
  // A record that reads without repair is not written back, so a collection may be absent.
  for (auto collection : {settings::transcription_keys_collection, settings::post_process_keys_collection}) {
    const auto found = written.find(std::string(collection));
    if (found == written.end()) continue;
    for (const auto& [id, key] : found->items())
      if (key != "") __builtin_trap();
  }
  return 0;
}
