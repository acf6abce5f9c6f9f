#include "src/settings/kv_store.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/settings/portable.h"

namespace vorsaline {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoreTarget = "keffa_app_lib::settings::store";
// A store file is small; anything near this is not one.
constexpr std::size_t kMaxStoreBytes = 64u << 20;

struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that might still flush
  return *r;
}

std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::shared_ptr<KvStore> KvStore::open(const fs::path& path, Access access) {
  fs::path full = path;
  if (full.is_relative()) {
    auto dir = portable::app_data_dir();
    if (!dir) log::error(kStoreTarget, "Store {} is kept in memory only: {}", path.string(), dir.error());
    // An empty path is a store in memory: better than a file in whatever folder the program started in.
    full = dir ? (*dir / path).lexically_normal() : fs::path();
  } else {
    full = full.lexically_normal();
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A change made just before the process ends is still saved.
  static const bool flush_registered = std::atexit([] { KvStore::flush_all(); }) == 0;
  (void)flush_registered;
  auto& slot = r.stores[full.empty() ? path : full];
  if (!slot) slot = std::make_shared<KvStore>(full, default_debounce, access);
  return slot;
}

void KvStore::flush_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [path, store] : r.stores) store->flush();
}

KvStore::KvStore(fs::path path, std::chrono::milliseconds debounce, Access access)
    : path_(std::move(path)), debounce_(debounce), access_(access) {
  if (path_.empty() || read_only()) writable_ = false;
  if (!path_.empty()) load();
  saver_ = std::thread([this] { run_saver(); });
}

KvStore::~KvStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  saver_.join();
  flush();
}

void KvStore::load() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path_, ec))) return;  // a first run: an empty store
  auto text = read_file(path_, kMaxStoreBytes);
  std::string problem;
  if (!text) {
    // Only a file too large to be a store counts as damaged. One that cannot be read (no
    // permission, a folder, an I/O error) may be whole: it stays where it is, untouched, for the
    // person to mend, and this run works in memory.
    const bool too_large = fs::is_regular_file(fs::status(path_, ec)) && fs::file_size(path_, ec) > kMaxStoreBytes;
    if (!too_large) {
      writable_ = false;
      log::error(kStoreTarget, "Store file {} cannot be read ({}); this run uses the defaults and leaves the file as it is",
                 path_.string(), text.error());
      return;
    }
    problem = text.error();
  } else {
    auto doc = parse_json(*text);
    if (!doc) problem = doc.error();
    else if (!doc->is_object()) problem = "the file does not hold a JSON object";
    else {
      doc_ = std::move(*doc);
      return;
    }
  }
  if (read_only()) {
    log::warn(kStoreTarget, "Store file {} could not be read ({}); this run uses the defaults", path_.string(), problem);
    return;
  }
  // Keep what the file held: a damaged store is set aside for the person (or a later version) to
  // recover, and only then does the program start over.
  const fs::path aside = aside_path();
  fs::rename(path_, aside, ec);
  if (ec) {
    writable_ = false;
    log::error(kStoreTarget, "Store file {} cannot be used ({}) nor set aside ({}); changes are kept in memory only",
               path_.string(), problem, ec.message());
    return;
  }
  (void)fsync_dir(path_.parent_path());
  log::warn(kStoreTarget, "Store file {} could not be read ({}); it was moved to {}", path_.string(), problem,
            aside.string());
}

fs::path KvStore::aside_path() const {
  const std::string base = path_.string() + ".corrupt-" + std::to_string(now_unix_ms());
  fs::path aside = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = base + "-" + std::to_string(n);
  return aside;
}

Result<fs::path> KvStore::keep_aside(std::string_view content) const {
  {
    std::lock_guard lock(mutex_);
    if (!writable_) return fail("this store keeps no files");
  }
  if (auto st = ensure_private_dir(path_.parent_path()); !st) return fail(st.error());
  const fs::path aside = aside_path();
  if (auto st = write_file_atomic(aside, content, 0600); !st) return fail(st.error());
  return aside;
}

std::optional<Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = doc_.find(key);
  if (it == doc_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mutex_);
    doc_[key] = std::move(value);
    dirty_ = true;
    ++generation_;
    last_change_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

bool KvStore::flush() { return save(); }

// Writes outside the data lock so that gets and sets never wait for the disk.
bool KvStore::save() {
  std::lock_guard one_save(save_mutex_);
  std::unique_lock lock(mutex_);
  if (!dirty_) return writable_;
  if (!writable_) return false;
  std::string text;
  try {
    text = doc_.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::error(kStoreTarget, "Store file {} could not be serialised: {}", path_.string(), e.what());
    return false;
  }
  text.push_back('\n');
  const std::uint64_t saving = generation_;
  lock.unlock();
  Status st = ensure_private_dir(path_.parent_path());
  if (st) st = write_file_atomic(path_, text, 0600);
  lock.lock();
  if (!st) {
    log::warn(kStoreTarget, "Store file {} could not be saved: {}", path_.string(), st.error());
    return false;
  }
  if (generation_ == saving) dirty_ = false;
  return !dirty_;
}

void KvStore::run_saver() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || dirty_; });
    if (stopping_) return;
    // Wait until no set came for the debounce interval.
    auto due = last_change_ + debounce_;
    while (!stopping_ && std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      due = last_change_ + debounce_;
    }
    if (stopping_) return;
    const std::uint64_t seen = generation_;
    lock.unlock();
    const bool saved = save();
    lock.lock();
    // After a failed save, try again at the next change rather than spinning on a disk that refuses.
    if (!saved) changed_.wait(lock, [this, seen] { return stopping_ || generation_ != seen; });
  }
}

}  // namespace vorsaline
