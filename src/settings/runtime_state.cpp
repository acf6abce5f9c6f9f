/*
 * Publishes what this process is doing as a small JSON file that other processes can read.
 * publish() finds the application data folder and hands over to publish_to(), which first runs the
 * file already there through parse() and replaces it only when it is unreadable, comes from
 * another process or shows another activity. serialize() and parse() must agree on member names
 * and types, because the check relies on reading back what an earlier call wrote. remove_at_exit()
 * takes the file away again.
 */
#include "src/settings/runtime_state.h"

#include <unistd.h>

#include <mutex>

#include "src/app_info.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/settings/portable.h"

namespace vorsaline::runtime_state {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view target = "keffa_app_lib::runtime_state";

// One publish at a time: the check of the file and its replacement belong together.
std::mutex publish_mutex;

// The names come from stored_name(), so reading and writing cannot drift apart. The match is
// exact: "Idle" or an unknown word gives no activity, and parse() then rejects the whole file.
std::optional<RuntimeActivity> activity_named(std::string_view name) {
  for (auto a : {RuntimeActivity::idle, RuntimeActivity::recording, RuntimeActivity::transcribing})
    if (stored_name(a) == name) return a;
  return std::nullopt;
}

// A wall clock before 1970 gives 0, since casting a negative count to an unsigned type would wrap
// to a huge time.
std::uint64_t unix_ms(Clock::Wall t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string_view stored_name(RuntimeActivity activity) {
  switch (activity) {
    case RuntimeActivity::idle: return "idle";
    case RuntimeActivity::recording: return "recording";
    case RuntimeActivity::transcribing: return "transcribing";
  }
  return "idle";
}

std::string_view variant_name(RuntimeActivity activity) {
  switch (activity) {
    case RuntimeActivity::idle: return "Idle";
    case RuntimeActivity::recording: return "Recording";
    case RuntimeActivity::transcribing: return "Transcribing";
  }
  return "Idle";
}

std::string serialize(const RuntimeState& state) {
  OrderedJson doc = OrderedJson::object();
  doc["activity"] = std::string(stored_name(state.activity));
  doc["since_unix_ms"] = state.since_unix_ms;
  doc["pid"] = state.pid;
  doc["version"] = state.version;
  // The replace handler puts a substitute character where a text is not valid UTF-8; the library's
  // default handler would throw instead.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<RuntimeState> parse(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& d = *doc;
  auto member = [&](const char* name) -> const Json* {
    auto it = d.find(name);
    return it == d.end() ? nullptr : &*it;
  };
  const Json* activity = member("activity");
  const Json* since = member("since_unix_ms");
  const Json* pid = member("pid");
  const Json* version = member("version");
  if (!activity || !since || !pid || !version) return std::nullopt;
  // The kinds are checked before any get, which would throw or convert on a mismatch. A pid of -1
  // or 12.0 is not an unsigned number and fails here.
  if (!activity->is_string() || !since->is_number_unsigned() || !pid->is_number_unsigned() || !version->is_string())
    return std::nullopt;
  auto a = activity_named(activity->get_ref<const std::string&>());
  // The range test comes before the narrowing cast below: a pid of 4294967296 would otherwise turn
  // into 0.
  if (!a || pid->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return RuntimeState{*a, since->get<std::uint64_t>(), static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                      version->get<std::string>()};
}

void publish_to(const fs::path& folder, RuntimeActivity activity, const Clock& clock) {
  RuntimeState state{activity, unix_ms(clock.wall_now()), static_cast<std::uint32_t>(::getpid()),
                     std::string(app_version())};
  std::lock_guard lock(publish_mutex);
  const fs::path path = folder / file_name;
  if (auto text = read_file(path, 64 * 1024)) {
    // Leaving the file alone on a repeat keeps since_unix_ms at the moment the activity began. The
    // pid has to match as well, so a file left by an earlier process is replaced even when it
    // names the same activity.
    if (auto current = parse(*text); current && current->pid == state.pid && current->activity == activity) return;
  }
  if (auto st = ensure_private_dir(folder); !st) {
    log::warn(target, "[runtime-state] could not publish {}: {}", variant_name(activity), st.error());
    return;
  }
  if (auto st = write_file_atomic(path, serialize(state)); !st)
    log::warn(target, "[runtime-state] could not publish {}: {}", variant_name(activity), st.error());
}

void publish(RuntimeActivity activity) {
  auto folder = portable::app_data_dir();
  if (!folder) return;
  publish_to(*folder, activity);
}

void remove_at_exit() {
  auto folder = portable::app_data_dir();
  if (!folder) return;
  // With an error code, remove reports a failure instead of throwing, and a file that does not
  // exist is no error.
  std::error_code ec;
  fs::remove(*folder / file_name, ec);
}

}  // namespace vorsaline::runtime_state
