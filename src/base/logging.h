#pragma once
// The log dispatcher: records carry a level and a target (the module path, such as
// "keffa_app_lib::managers::transcription") and go to every installed sink that the filter lets
// through. Sinks: the console, a log file, and a callback (the front end's hook).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/result.h"

namespace vorsaline::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);
Result<Level> parse_level(std::string_view text);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Standard error, one line a record: time, level, target, message.
std::shared_ptr<Sink> make_console_sink();
// Appends to a file created 0600; its folder must exist.
Result<std::shared_ptr<Sink>> make_file_sink(const std::filesystem::path& path);
// Hands each record to a function (the front end's sink, or a test recorder).
std::shared_ptr<Sink> make_callback_sink(std::function<void(const Record&)> fn);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void clear_sinks();
void flush();

// Which records pass: a default level, and per-target levels where the longest matching target
// prefix (at a "::" boundary) wins. Text form: "info,keffa_app_lib::audio=debug".
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> directives;
};
Result<Filter> parse_filter(std::string_view text);
void set_filter(Filter filter);
Filter current_filter();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::trace, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::error, target, f, std::forward<Args>(a)...); }

}  // namespace vorsaline::log
