#pragma once
// The command line: every option of the program, parsed into one record before anything else runs
// (before the environment is read and before logging exists, so a parse error is only printed).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorsaline::cli {

// One field per option; a flag not given is false and a value option not given is absent. Defaults
// that the help texts mention are applied by the consumers, never here.
struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<std::string> language;
  bool second_look = false;
  bool spoken_commands = false;
  std::optional<std::string> command_wake;
  std::optional<std::string> command_target;
  std::optional<std::uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<std::uint64_t> repeat;
  bool json = false;

  bool operator==(const CliArgs&) const = default;
};

// What ends the process instead of a run: the help (status 0, for standard output) or a parse
// error (status 2, for standard error).
struct ParseExit {
  int status = 0;
  std::string text;
};

// Parses the arguments; args[0] is the program's path, whose file name the usage line shows.
std::expected<CliArgs, ParseExit> parse_args(const std::vector<std::string>& args);

// A run is headless when it transcribes a file or lists devices or models.
bool is_headless(const CliArgs& args);

}  // namespace vorsaline::cli
