#pragma once
// How the program's log records reach their three outputs: the console (standard output, or
// standard error in a headless run), the log file keffa.log in the logs folder (rotated at
// 1,000,000 bytes, nine moved files kept) and the front end. The dispatcher itself lets every level
// through; each output has its own filter.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/logging.h"
#include "src/base/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::app {

// The filter value of a record's level: error 1 ... trace 5.
std::uint8_t level_value(log::Level level);

// What the log file and the front end let through, shared by those outputs and whoever changes it.
struct LogOutputLevels {
  // The level up to which records pass: 1 error, 2 warn, 3 info, 4 debug, 5 trace. Debug at start.
  std::atomic<std::uint8_t> level{4};
  // Whether records reach the front end at all. Off at start.
  std::atomic<bool> page_enabled{false};

  bool within(log::Level record_level) const;
};

// The level the settings ask for: 5 with the debug flag, else 5 - the `log_level` index.
std::uint8_t log_level_from_settings(const settings::AppSettings& settings, bool debug_flag);
// Sets the level and the front end's switch from the settings and the debug flag.
void apply_log_settings(LogOutputLevels& levels, const settings::AppSettings& settings, bool debug_flag);

// "[2026-12-15][22:08:33][target][INFO] message": date and time in UTC.
std::string format_line(const log::Record& record);

// The console's filter: per-target levels and, after a "/", a text that a message must contain.
struct ConsoleFilter {
  log::Filter levels;
  std::optional<std::string> text;
};
inline constexpr std::string_view log_filter_variable = "SPDLOG_LEVEL";
Result<ConsoleFilter> parse_console_filter(std::string_view value);

// The console filter from the environment: info and above when the variable is absent or invalid;
// for an invalid value also the warning to log once logging runs.
struct ConsoleFilterChoice {
  ConsoleFilter filter;
  std::optional<std::string> warning;
};
ConsoleFilterChoice console_filter_from_env();

// The logs folder: "logs" in the portable data folder, else the application's folder in
// $XDG_STATE_HOME (or ~/.local/state) followed by "logs". None without a home folder.
std::optional<std::filesystem::path> log_dir();

inline constexpr std::string_view log_file_name = "keffa.log";
inline constexpr std::uint64_t log_file_max_bytes = 1'000'000;
inline constexpr std::size_t log_files_kept = 9;

// The file output: appends lines to dir/keffa.log (0600); before a line that would take the file
// past max_bytes, the file is moved to keffa_<UTC time stamp>.log and a new one started; of the
// moved files the newest `keep` remain. Records pass when their level is within the levels' one.
Result<std::shared_ptr<log::Sink>> make_log_file_sink(const std::filesystem::path& dir,
                                                      std::shared_ptr<const LogOutputLevels> levels,
                                                      std::uint64_t max_bytes = log_file_max_bytes,
                                                      std::size_t keep = log_files_kept);

// The front end's output: hands each record to `deliver` while the levels let the front end have
// records and its level is within theirs.
std::shared_ptr<log::Sink> make_page_sink(std::shared_ptr<const LogOutputLevels> levels,
                                          std::function<void(const log::Record&)> deliver);

// Replaces the dispatcher's outputs by the console (standard error, so standard output carries only
// what a run prints as its result) and the log file, opens the dispatcher to every
// level and logs the console filter's warning, if any. Without a usable logs folder the file output
// is left out and a warning says so. The answer filters the file, and the front end's output once
// the desktop adds it.
std::shared_ptr<LogOutputLevels> configure_logging(const ConsoleFilterChoice& console);

}  // namespace vorsaline::app
