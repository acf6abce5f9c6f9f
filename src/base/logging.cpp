/*
 * Decides whether a message may be logged and hands it to the installed sinks on the calling
 * thread. The sink list and the filter live in one process-wide state as immutable snapshots: a
 * change copies the current list or builds a new filter under a mutex, then swaps the pointer, so
 * logging threads read without taking that mutex. A message passes a cheap numeric level test,
 * then the per-target directives, and is then stamped with the time and offered to each sink in
 * the order of adding. Until a sink is added, messages are dropped; until a filter is set, info
 * and above pass.
 */
#include "src/base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "src/base/text.h"

namespace vorsaline::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

struct State {
  std::mutex write_mutex;  // guards changes; readers take snapshots
  // Both pointers start at an empty object rather than null, so a reader can dereference what it
  // loads without a check.
  std::atomic<std::shared_ptr<const SinkList>> sinks{std::make_shared<const SinkList>()};
  std::atomic<std::shared_ptr<const Filter>> filter{std::make_shared<const Filter>()};
  // The most verbose level any directive allows: a cheap first test before the prefix walk.
  std::atomic<int> most_verbose{static_cast<int>(Level::info)};
};

State& state() {
  // Never destroyed: a thread still running while the process ends (a settings save that failed
  // and says so) may log after static destructors have run.
  static State* s = new State;
  return *s;
}

// Each level is mapped by name because the two enums are separate types. Off, and a value outside
// the enum, end at spdlog's off.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Adapts one spdlog sink: the record's target is the logger name in the line.
class SpdlogSink final : public Sink {
 public:
  explicit SpdlogSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d %H:%M:%S.%e %l %n: %v"));
    sink_->set_level(spdlog::level::trace);
  }
  void write(const Record& r) override {
    // The message borrows the record's text through views, so target and message must stay alive
    // until log returns.
    spdlog::details::log_msg msg(r.time, spdlog::source_loc{}, spdlog::string_view_t(r.target.data(), r.target.size()),
                                 to_spdlog(r.level), spdlog::string_view_t(r.message.data(), r.message.size()));
    sink_->log(msg);
  }
  void flush() override { sink_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Calls the function on whichever thread is logging, so it must cope with concurrent calls. An
// empty function throws when called, which the dispatcher's write swallows.
class CallbackSink final : public Sink {
 public:
  explicit CallbackSink(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}
  void write(const Record& r) override { fn_(r); }

 private:
  std::function<void(const Record&)> fn_;
};

// The boundary test stops a prefix from matching half a module name: "app::audio" covers
// "app::audio" and "app::audio::mixer", but not "app::audiobook".
bool target_has_prefix(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Level level_for(const Filter& f, std::string_view target) {
  Level level = f.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : f.directives) {
    // The comparison is >= so that of two equally long matches the later one wins:
    // "app=warn,app=debug" gives debug for "app". It also lets an empty prefix, of length 0, be
    // considered at all.
    if (prefix.size() >= best && target_has_prefix(target, prefix)) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "off";
}

// Ignores ASCII case and takes "warning" as a second spelling of warn. Surrounding spaces are not
// trimmed, so " info" fails.
Result<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error, Level::off})
    if (lower == level_name(l)) return l;
  if (lower == "warning") return Level::warn;
  return fail(fmt::format("unknown log level \"{}\"", text));
}

std::shared_ptr<Sink> make_console_sink() {
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
}

// The mode 0600 applies only when this call creates the file; an existing one keeps its
// permissions. Opening it here also reports a missing folder as an error, before spdlog is
// involved.
Result<std::shared_ptr<Sink>> make_file_sink(const std::filesystem::path& path) {
  // Create the file private before spdlog opens it for appending.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  try {
    // The spdlog sink's constructor throws when it cannot open the file; the catch turns that into
    // a failed result.
    return std::shared_ptr<Sink>(std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string())));
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot open log file {}: {}", path.string(), e.what()));
  }
}

std::shared_ptr<Sink> make_callback_sink(std::function<void(const Record&)> fn) {
  return std::make_shared<CallbackSink>(std::move(fn));
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.write_mutex);
  // Copies the list instead of changing it, since other threads may be walking the current one.
  // Nothing checks for duplicates: a sink added twice gets each record twice.
  auto next = std::make_shared<SinkList>(*s.sinks.load());
  next->push_back(std::move(sink));
  s.sinks.store(std::move(next));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& s = state();
  std::lock_guard lock(s.write_mutex);
  auto next = std::make_shared<SinkList>(*s.sinks.load());
  // Erases every entry holding this same pointer, and does nothing when there is none. A write
  // that took its snapshot earlier may still call the sink after this returns.
  std::erase(*next, sink);
  s.sinks.store(std::move(next));
}

void clear_sinks() {
  auto& s = state();
  std::lock_guard lock(s.write_mutex);
  s.sinks.store(std::make_shared<const SinkList>());
}

void flush() {
  for (const auto& sink : *state().sinks.load()) sink->flush();
}

// Cuts the text at commas and trims spaces around each part. "info,app::audio=debug" gives default
// info and one directive; a bare "app::net" becomes a directive at trace. Of several bare levels
// the last one counts.
Result<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Empty parts are skipped, so "info," is accepted, while "," alone leaves nothing read and
    // fails below.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level (the default) or a target at trace level.
      if (auto lvl = parse_level(part)) f.default_level = *lvl;
      else f.directives.emplace_back(std::string(part), Level::trace);
    } else {
      auto target = part.substr(0, eq);
      auto lvl = parse_level(part.substr(eq + 1));
      // A part with "=" needs a target and a known level: "=debug" and "app=loud" each fail the
      // whole filter.
      if (target.empty() || !lvl) return fail(fmt::format("invalid log filter directive \"{}\"", part));
      f.directives.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  if (!any) return fail("empty log filter");
  return f;
}

void set_filter(Filter filter) {
  auto& s = state();
  int most = static_cast<int>(filter.default_level);
  // Lower numbers are more verbose, so the minimum is the loosest level in use: default info (2)
  // with one directive at debug (1) gives 1.
  for (const auto& d : filter.directives) most = std::min(most, static_cast<int>(d.second));
  // The lock spans both stores, so two concurrent callers cannot leave one's filter paired with
  // the other's level.
  std::lock_guard lock(s.write_mutex);
  s.filter.store(std::make_shared<const Filter>(std::move(filter)));
  s.most_verbose.store(most);
}

Filter current_filter() { return *state().filter.load(); }

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  auto& s = state();
  // With a loosest level of debug, a trace message stops here without a look at the directives. A
  // debug message goes on, and still fails if its own target resolves to info.
  if (static_cast<int>(level) < s.most_verbose.load(std::memory_order_relaxed)) return false;
  return static_cast<int>(level) >= static_cast<int>(level_for(*s.filter.load(), target));
}

void write(Level level, std::string_view target, std::string_view message) {
  // The log template has already asked this before formatting; the check is repeated for callers
  // that come here directly.
  if (!enabled(level, target)) return;
  // Holding the snapshot keeps its sinks alive through the loop, even if another thread removes
  // them meanwhile. No mutex is held, so a sink may itself add or remove sinks.
  auto sinks = state().sinks.load();
  if (sinks->empty()) return;
  // The time is taken once, so all sinks show the same one. Target and message are views into the
  // caller's text, so a sink that keeps a record beyond the call must copy them.
  Record record{level, target, message, std::chrono::system_clock::now()};
  for (const auto& sink : *sinks) {
    try {
      sink->write(record);
    } catch (...) {
      // A failing sink must never take the caller down; the other sinks still get the record.
    }
  }
}

}  // namespace vorsaline::log
