#pragma once
// Command mode: a take that opens with the wake phrase, or one made with the command key, is a
// request for a target of the person's own instead of text to type. The target is a program,
// started without a shell, that reads the request on its standard input, or a web address that
// gets it as the body of a POST; its answer is shown (command mode) or replaces the selected text
// (transform mode). The mode reaches the program in VORSALINE_REQUEST and the address in the
// header X-Vorsaline-Request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::command_mode {

inline constexpr std::string_view kTarget = "keffa_app_lib::command_mode";

struct Program {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Program&) const = default;
};

struct WebAddress {
  std::string address;  // as configured, trimmed
  bool operator==(const WebAddress&) const = default;
};

using CommandTarget = std::variant<Program, WebAddress>;

struct ConfiguredCommand {
  std::string wake_phrase;  // trimmed
  CommandTarget target;
};

// What a take is to command mode.
struct NotCommand {
  bool operator==(const NotCommand&) const = default;
};
struct Command {
  std::string request;
  CommandTarget target;
  bool operator==(const Command&) const = default;
};
// The command key was used, but the take holds no request.
struct EmptyRequest {
  bool operator==(const EmptyRequest&) const = default;
};
// The command key was used, but command mode is off or its target does not read.
struct CannotSend {
  bool operator==(const CannotSend&) const = default;
};
using CommandDetection = std::variant<NotCommand, Command, EmptyRequest, CannotSend>;

// The text's letters and digits in their lowercase forms; everything else dropped.
std::string word_key(std::string_view text);

// Reads a target text: an http:// or https:// address with a host and no white space, or else a
// command line split into words the way a shell would (quotes, backslashes), without running a
// shell. The errors are "empty", "a quote is not closed" and "not a web address". A program
// written "~/..." starts in $HOME when that is set.
Result<CommandTarget> parse_target(std::string_view text);

// The target that ordinary takes go to: none while command mode is off, its wake phrase has no
// letters or digits, or its target does not parse.
std::optional<ConfiguredCommand> configured_target(const settings::AppSettings& settings);

// The request after the wake phrase, when the text opens with it as a piece of its own: the phrase
// ends at a clause mark, at one of the boundaries (byte offsets where the model cut the take) or
// at the end. Case, punctuation and spacing inside the phrase do not matter. None when the text
// does not open with it or nothing but punctuation follows.
std::optional<std::string> strip_wake_phrase(std::string_view text, std::span<const std::size_t> boundaries,
                                             std::string_view wake_phrase);

// Whether a take is a request, and for which target. `live`: the take was just dictated (a stored
// recording transcribed again is never a request).
CommandDetection detect_command(const settings::AppSettings& settings, std::string_view text,
                                std::span<const std::size_t> boundaries, bool command_key, bool live);

// Every request's time limit, the answer kept of it, and the length of a notice line.
inline constexpr std::chrono::seconds kTimeLimit{20};
inline constexpr std::size_t kAnswerCap = 16384;
inline constexpr std::size_t kNoticeLine = 90;

struct CommandAnswer {
  std::string answer;  // the first kAnswerCap bytes the target sent
  bool cut = false;    // it sent more than that
};

// Asked several times a second while a request runs; true gives the request up.
using Cancelled = std::function<bool()>;

// Sends the request to the target and waits for the answer, at most `limit`. A program must
// exit with status 0; what it writes to standard error is discarded, and its whole process
// group is killed when it overruns the limit or the request is given up. A web address must
// answer with a 2xx status; redirects are not followed.
Result<CommandAnswer> run_command(std::chrono::milliseconds limit, const CommandTarget& target,
                                  std::string_view request, bool transform, const Cancelled& cancelled = {});

// The outcome of a request in command mode: the answer's first line that is not blank, cut to
// kNoticeLine characters with "…"; Done when the target answered nothing but white space.
struct Answer {
  std::string line;
  bool operator==(const Answer&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using CommandOutcome = std::variant<Answer, Done, Failed>;

CommandOutcome run_command_task(const CommandTarget& target, std::string_view request,
                                const Cancelled& cancelled = {});
// The answer as a command-mode outcome (run_command_task without the run).
CommandOutcome command_outcome(const Result<CommandAnswer>& answer);
// "command_answer", "command_done" or "command_failed": the overlay notice of the outcome.
std::string_view notice_code(const CommandOutcome& outcome);

// A transform answer cleaned up: without the line breaks around it, and without a fence of three
// backticks (and the language tag on its first line) when the whole answer is one.
std::string trim_line_breaks(std::string_view text);

}  // namespace vorsaline::command_mode
