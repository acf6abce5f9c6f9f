#include "src/focus_witness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"

namespace vorsaline::focus_witness {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::focus_witness::x11";
constexpr auto kAskedForWindow = std::chrono::milliseconds(3000);
constexpr auto kLookEvery = std::chrono::milliseconds(500);

double seconds(Clock::Monotonic::duration d) { return std::chrono::duration<double>(d).count(); }

std::string_view policy_name(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::Regular:
      return "Regular";
    case ActivationPolicy::Accessory:
      return "Accessory";
    case ActivationPolicy::Prohibited:
      break;
  }
  return "Prohibited";
}

}  // namespace

std::string pair_value(std::string_view value) {
  if (!value.empty() && value.find(' ') == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) out += c == '"' ? '\'' : c;
  out += '"';
  return out;
}

void append_focus_line(const std::filesystem::path& path, std::string_view line) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > kRotateAbove && !ec) {
    std::filesystem::path older = path;
    older.replace_extension("log.1");
    std::filesystem::rename(path, older, ec);
  }
  // It records which applications the person worked in, and when: theirs alone to read.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Witness::Witness(WitnessHost& host, std::filesystem::path log_file, pid_t own_pid)
    : host_(host), log_file_(std::move(log_file)), own_pid_(own_pid) {}

std::string Witness::local_time() const {
  const auto wall = host_.clock().wall_now();
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64], zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%Z", &tm);
  return fmt::format("{}.{:03} {}", date, ms, zone);
}

void Witness::look() {
  auto front = host_.frontmost().frontmost_process();
  if (!front) return;
  const std::string bundle = front->bundle_id.value_or("?");
  const Clock::Monotonic now = host_.clock().now();
  if (front->pid != own_pid_) {
    if (front_since_) {
      append_focus_line(log_file_, fmt::format("{} left-front after={:.1f}s to={}", local_time(), seconds(now - *front_since_), bundle));
      front_since_.reset();
    }
    from_ = bundle;
    return;
  }
  if (front_since_) return;
  front_since_ = now;

  std::string windows;
  for (const auto& label : host_.visible_windows()) {
    if (!windows.empty()) windows += ',';
    windows += label;
  }
  auto show = host_.last_main_window_show();
  std::string kind = "NO-WINDOW";
  if (show && now - show->at <= kAskedForWindow) kind = "asked-for-window";
  else if (!windows.empty()) kind = "with-visible-window";
  std::string last_show = "never";
  if (show)
    last_show = fmt::format("{}:{}@{:.1f}s-ago", std::filesystem::path(show->file).filename().string(), show->line,
                            seconds(now - show->at));
  const std::string line = fmt::format("{} became-front {} from={} policy={} windows={} mouse_buttons={} last_show={}",
                                       local_time(), kind, pair_value(from_), pair_value(policy_name(host_.activation_policy())),
                                       pair_value(windows), host_.frontmost().pressed_mouse_buttons(), pair_value(last_show));
  if (kind == "NO-WINDOW") log::warn(kTarget, "[focus-witness] {}", line);
  else log::info(kTarget, "[focus-witness] {}", line);
  append_focus_line(log_file_, line);
}

Scheduler::TimerId start_focus_witness(WitnessHost& host, const std::optional<std::filesystem::path>& logs_dir,
                                       Scheduler& scheduler) {
  if (!logs_dir) {
    log::warn(kTarget, "[focus-witness] no log directory; not watching");
    return 0;
  }
  (void)ensure_private_dir(*logs_dir);
  auto witness = std::make_shared<Witness>(host, *logs_dir / "focus-witness.log", ::getpid());
  const auto id = scheduler.run_every(kLookEvery, [witness] { witness->look(); });
  if (id == 0) log::warn(kTarget, "[focus-witness] could not start: shutting down");
  return id;
}

}  // namespace vorsaline::focus_witness
