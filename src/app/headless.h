#pragma once
// The headless mode: a request given on the command line instead of the desktop program. It lists
// the native engine's compute devices, lists the models, or transcribes one WAV file with an
// installed model and prints a report, then the process ends with the request's exit code. Results
// go to standard output and every failure message to standard error (with the log lines), so
// standard output carries only the results. Nothing is downloaded and no setting is written by
// this mode.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/wrapper/stenari.h"
#include "src/base/result.h"
#include "src/cli.h"
#include "src/managers/model/model_info.h"
#include "src/second_look.h"

namespace vorsaline::app::headless {

// Exit codes: success, a step that failed at run time, input that cannot be used.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_unusable = 2;

std::string device_list_text(const std::vector<stenari::DeviceInfo>& devices);
std::string model_list_text(const std::vector<models::ModelInfo>& models);
// A JSON array, two spaces of indentation, each model's fields in declared order.
Result<std::string> model_list_json(const std::vector<models::ModelInfo>& models);

// What the spoken commands did to the text of a local run.
struct SpokenCommandsReport {
  std::size_t model_cuts = 0;  // places where the model itself cut the take
  std::size_t breaks = 0;
  std::size_t scratched = 0;
  std::size_t scratch_without_target = 0;
  bool whole_take_scratch = false;  // reported only: the text is not changed on that account
  std::string first_text;           // the text before the commands
};

// Carries out the spoken commands in text, with the cuts the model's pieces (the last run's segment
// texts) give, and says what they did.
SpokenCommandsReport carry_out_spoken_commands(std::string& text, const std::vector<std::string>& pieces);

// The result read as a command-mode take for the wake phrase of the command line.
struct CommandModeReport {
  std::string wake;
  std::size_t model_cuts = 0;
  std::optional<std::string> request;  // the text after the wake phrase; none when it did not match
  bool ran = false;                    // the target was run and returned
  std::string first_text;              // the text the reading was made on
  std::optional<std::string> notice;   // after a run: "command_answer", "command_done" or "command_failed"
  std::optional<std::string> answer;   // after a run: the answer line, for "command_answer"
  std::optional<std::string> failure;  // the target does not read, the run panicked, or it failed
};

// Reads the text (with the cuts the model's pieces give) for the wake phrase and, when it matched
// and a target is given, sends the request to the target on a thread of its own and waits. Nothing
// that happens to the target fails the run: it is reported here.
CommandModeReport read_command_mode(const std::string& text, const std::vector<std::string>& pieces,
                                    const std::string& wake, const std::optional<std::string>& target);

// What the second look did to the text of a local run.
struct SecondLookReport {
  std::string outcome;                      // "stands", "no_second_model", "second_kept", ...
  std::optional<std::string> reason;        // "empty" or "unexpected_script"; none when it stands
  std::optional<std::string> second_model;  // the model of the second run, when one ran
  std::vector<std::string> expected_scripts;  // script names, in the scripts' fixed order
  std::string first_text;                   // the text before the second look
};

// The report of a second look at first_text.
SecondLookReport second_look_report(const second_look::SecondLookResult& look, std::string first_text);

// What a transcription measured and produced on the local path.
struct LocalReport {
  std::string model;
  std::string requested_device;  // "index N" or "settings"
  std::optional<std::string> bound_backend;
  double audio_secs = 0;
  std::uint64_t load_ms = 0;
  std::vector<std::uint64_t> transcribe_ms;  // one per run, in run order
  std::string text;
  std::optional<SecondLookReport> second_look;          // with --second-look
  std::optional<SpokenCommandsReport> spoken_commands;  // with --spoken-commands
  std::optional<CommandModeReport> command_mode;        // with --command-wake
};
// And on the API path (one run).
struct ApiReport {
  std::string model;
  double audio_secs = 0;
  std::uint64_t transcribe_ms = 0;
  std::string text;
};

std::uint64_t best_ms(const LocalReport& report);
// audio seconds per second of the fastest run; 0 when that run took no measurable time.
double real_time_factor(double audio_secs, std::uint64_t best_ms);

// The report lines: two lines of text, or one compact JSON object with its keys in ascending order.
std::string local_report(const LocalReport& report, bool json);
std::string api_report(const ApiReport& report, bool json);

// The language for this run only: the option trimmed, none when absent or blank.
std::optional<std::string> language_for_run(const std::optional<std::string>& option);

// The API key from the environment variable's value: none when absent or blank. A key holding a
// control character is an error (it would break the request's header).
Result<std::optional<std::string>> api_key_from_env(const char* value);
inline constexpr const char* api_key_variable = "VORSALINE_TRANSCRIPTION_API_KEY";

// Start-up of a headless run (the read-only model manager, the transcription manager, the engine
// backends) and the request itself, on the calling thread; no window system is touched. Ends the
// process with the request's exit code.
[[noreturn]] void run_headless(const cli::CliArgs& args);

}  // namespace vorsaline::app::headless
