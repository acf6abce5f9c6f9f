/*
 * Builds the console, file and page outputs and puts the first two into the log dispatcher.
 * configure_logging creates one LogOutputLevels object, shares it with the file sink and returns
 * it for the page sink, so a later apply_log_settings changes both while they run. The console
 * instead keeps the filter it was constructed with. Console and file format a record before taking
 * their own mutex. The file sink moves, prunes and reopens its file under that mutex, so a line is
 * never written halfway through a rotation.
 */
#include "src/app/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "src/app/log_target.h"
#include "src/base/file_util.h"
#include "src/settings/portable.h"

namespace vorsaline::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view app_identifier = "com.tollmere.vorsaline";

std::string_view level_caps(log::Level level) {
  switch (level) {
    case log::Level::trace: return "TRACE";
    case log::Level::debug: return "DEBUG";
    case log::Level::info: return "INFO";
    case log::Level::warn: return "WARN";
    case log::Level::error: return "ERROR";
    case log::Level::off: break;
  }
  return "OFF";
}

// Matches whole "::" segments only: the prefix "keffa_app_lib" covers "keffa_app_lib" and
// "keffa_app_lib::tray", but not "keffa_app_library".
bool target_has_prefix(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && (name.size() == prefix.size() || name.substr(prefix.size()).starts_with("::"));
}

// The level the longest matching directive gives the target (the default without one).
log::Level console_level_for(const log::Filter& f, std::string_view name) {
  log::Level level = f.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : f.directives) {
    // With >= a later directive replaces an earlier one of the same length, so the last of two
    // equal prefixes wins.
    if (prefix.size() >= best && target_has_prefix(name, prefix)) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

class ConsoleSink final : public log::Sink {
 public:
  ConsoleSink(std::FILE* stream, ConsoleFilter filter) : stream_(stream), filter_(std::move(filter)) {}
  void write(const log::Record& r) override {
    if (r.level == log::Level::off) return;
    // Compares raw enumerators, so it relies on them rising with severity. That is the reverse of
    // level_value, where error is 1 and trace is 5.
    if (static_cast<int>(r.level) < static_cast<int>(console_level_for(filter_.levels, r.target))) return;
    if (filter_.text && r.message.find(*filter_.text) == std::string_view::npos) return;
    std::string line = format_line(r);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    // Flushed after each line, so the last messages are not left in the stdio buffer if the
    // process ends abruptly.
    std::fflush(stream_);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
  ConsoleFilter filter_;
  std::mutex mutex_;
};

// Zero-padded UTC fields from year to millisecond make alphabetical order equal to time order,
// which prune depends on. 1700000000123 gives keffa_2023-11-14_22-13-20-123.log.
std::string rotated_name(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("keffa_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}-{:03}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

// Owns the descriptor of the current file. open() runs once before the sink is shared; after that
// fd_, size_ and last_stamp_ change only under mutex_.
class LogFileSink final : public log::Sink {
 public:
  LogFileSink(fs::path dir, std::shared_ptr<const LogOutputLevels> levels, std::uint64_t max_bytes, std::size_t keep)
      : dir_(std::move(dir)), path_(dir_ / log_file_name), levels_(std::move(levels)), max_bytes_(max_bytes), keep_(keep) {}
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open() {
    // O_NOFOLLOW makes the open fail when the log path is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of programs started later. The 0600 mode applies only when the file is
    // created.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(fmt::format("cannot open log file {}: {}", path_.string(), std::strerror(errno)));
    struct stat st{};
    // Counting starts from what is already in the file, so the size limit spans several runs of
    // the program.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
  }

  void write(const log::Record& r) override {
    if (r.level == log::Level::off || !levels_->within(r.level)) return;
    std::string line = format_line(r);
    std::lock_guard lock(mutex_);
    // With a limit of 1,000,000 and 999,950 bytes used, a 50-byte line still fits and a 51-byte
    // line rotates first. An empty file is never rotated, so a single line longer than the limit
    // is written whole.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    // A failed reopen in rotate leaves no descriptor, and the line is dropped.
    if (fd_ < 0) return;
    std::string_view rest = line;
    // write may take only part of the line, so the loop goes on with the remainder and size_
    // counts just the bytes accepted.
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk drops the line; logging never stops the program
      rest.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
  }

 private:
  // Called with mutex_ held. The file must be moved away before open() runs, because O_CREAT then
  // starts a new file and fstat resets size_; if the rename fails, open() continues the old one.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Names sort by time: each rotation takes a later millisecond than the last, and a taken name
    // (another process, a clock set back) moves on to the next one.
    std::int64_t stamp = std::max<std::int64_t>(now_ms, last_stamp_ + 1);
    std::error_code ec;
    while (fs::exists(dir_ / rotated_name(stamp), ec)) ++stamp;
    last_stamp_ = stamp;
    fs::rename(path_, dir_ / rotated_name(stamp), ec);
    prune();
    (void)open();
  }

  void prune() {
    std::vector<std::string> moved;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The underscore keeps the current keffa.log out of the list, so pruning cannot remove it.
      if (name.starts_with("keffa_") && name.ends_with(".log")) moved.push_back(std::move(name));
    }
    std::sort(moved.begin(), moved.end());
    // Removes the oldest names first: with 11 moved files and keep_ at 9, indexes 0 and 1 go.
    // Adding keep_ to i, instead of subtracting it from the size, avoids unsigned wrap-around when
    // there are fewer files than keep_.
    for (std::size_t i = 0; i + keep_ < moved.size(); ++i) fs::remove(dir_ / moved[i], ec);
  }

  // dir_ must stay declared before path_, since members are initialised in this order and path_ is
  // built from dir_.
  fs::path dir_, path_;
  std::shared_ptr<const LogOutputLevels> levels_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t last_stamp_ = 0;
};

// Takes no lock of its own: deliver_ runs on the thread that calls write. Both switches are read
// per record, so a settings change applies from the next one.
class PageSink final : public log::Sink {
 public:
  PageSink(std::shared_ptr<const LogOutputLevels> levels, std::function<void(const log::Record&)> deliver)
      : levels_(std::move(levels)), deliver_(std::move(deliver)) {}
  void write(const log::Record& r) override {
    if (r.level == log::Level::off || !levels_->page_enabled.load() || !levels_->within(r.level)) return;
    deliver_(r);
  }

 private:
  std::shared_ptr<const LogOutputLevels> levels_;
  std::function<void(const log::Record&)> deliver_;
};

}  // namespace

std::uint8_t level_value(log::Level level) {
  switch (level) {
    case log::Level::trace: return 5;
    case log::Level::debug: return 4;
    case log::Level::info: return 3;
    case log::Level::warn: return 2;
    case log::Level::error: return 1;
    case log::Level::off: break;
  }
  return 0;
}

bool LogOutputLevels::within(log::Level record_level) const {
  std::uint8_t v = level_value(record_level);
  // At level 4 a debug record (4) passes and a trace record (5) does not. The zero test keeps
  // "off" records out, which would otherwise pass at every level.
  return v != 0 && v <= level.load(std::memory_order_relaxed);
}

std::uint8_t log_level_from_settings(const settings::AppSettings& s, bool debug_flag) {
  if (debug_flag) return 5;
  // Index 0 gives 5 (trace), index 2 gives 3 (info).
  return static_cast<std::uint8_t>(5 - static_cast<int>(s.log_level));
}

void apply_log_settings(LogOutputLevels& levels, const settings::AppSettings& s, bool debug_flag) {
  levels.level.store(log_level_from_settings(s, debug_flag));
  levels.page_enabled.store(debug_flag || s.debug_mode);
}

std::string format_line(const log::Record& r) {
  // Floored first because to_time_t may round, which could print the following second.
  auto secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(r.time));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, r.target, level_caps(r.level), r.message);
}

Result<ConsoleFilter> parse_console_filter(std::string_view value) {
  ConsoleFilter f;
  std::string_view directives = value;
  // Splits at the first slash: "info/timeout" gives the directives "info" and the text "timeout".
  // Further slashes belong to the text.
  if (auto slash = value.find('/'); slash != std::string_view::npos) {
    directives = value.substr(0, slash);
    f.text = std::string(value.substr(slash + 1));
  }
  if (directives.find_first_not_of(' ') == std::string_view::npos) {
    // Blank directives are accepted only with a text part, and the levels then keep their
    // defaults.
    if (!f.text) return fail("empty log filter");
    return f;
  }
  auto levels = log::parse_filter(directives);
  if (!levels) return fail(levels.error());
  f.levels = std::move(*levels);
  return f;
}

ConsoleFilterChoice console_filter_from_env() {
  ConsoleFilterChoice choice;
  // Copied into a string because getenv needs a terminating null, which a string_view does not
  // promise.
  const char* raw = std::getenv(std::string(log_filter_variable).c_str());
  if (!raw || !*raw) return choice;
  if (auto parsed = parse_console_filter(raw)) {
    choice.filter = std::move(*parsed);
  } else {
    choice.warning = fmt::format("Ignoring the invalid {} value \"{}\" ({}); falling back to info-level console logging",
                                 log_filter_variable, raw, parsed.error());
  }
  return choice;
}

std::optional<fs::path> log_dir() {
  if (auto portable_dir = portable::portable_data_dir()) return *portable_dir / "logs";
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored and the HOME path is used.
  if (state && *state == '/') return fs::path(state) / app_identifier / "logs";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "state" / app_identifier / "logs";
  return std::nullopt;
}

Result<std::shared_ptr<log::Sink>> make_log_file_sink(const fs::path& dir, std::shared_ptr<const LogOutputLevels> levels,
                                                      std::uint64_t max_bytes, std::size_t keep) {
  if (auto st = ensure_private_dir(dir); !st) return fail(fmt::format("cannot create the logs folder: {}", st.error()));
  auto sink = std::make_shared<LogFileSink>(dir, std::move(levels), max_bytes, keep);
  // Opened before it is handed out, so a caller gets either a sink with an open file or an error.
  if (auto st = sink->open(); !st) return fail(st.error());
  return std::shared_ptr<log::Sink>(std::move(sink));
}

std::shared_ptr<log::Sink> make_page_sink(std::shared_ptr<const LogOutputLevels> levels,
                                          std::function<void(const log::Record&)> deliver) {
  return std::make_shared<PageSink>(std::move(levels), std::move(deliver));
}

std::shared_ptr<LogOutputLevels> configure_logging(const ConsoleFilterChoice& console) {
  auto levels = std::make_shared<LogOutputLevels>();
  log::clear_sinks();
  // A record dropped by the dispatcher could not be recovered by an output that wants it, so the
  // filtering is left to the sinks.
  log::set_filter(log::Filter{log::Level::trace, {}});
  log::add_sink(std::make_shared<ConsoleSink>(stderr, console.filter));
  std::optional<std::string> file_problem;
  if (auto dir = log_dir()) {
    if (auto sink = make_log_file_sink(*dir, levels)) log::add_sink(std::move(*sink));
    else file_problem = sink.error();
  } else {
    file_problem = "no logs folder (neither HOME nor XDG_STATE_HOME is set)";
  }
  // Both warnings wait until the outputs are installed, so the console gets them and the file too
  // when it opened.
  if (console.warning) log::warn(kTarget, "{}", *console.warning);
  if (file_problem) log::warn(kTarget, "Logging to the console only: {}", *file_problem);
  return levels;
}

}  // namespace vorsaline::app
