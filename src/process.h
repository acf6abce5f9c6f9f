#pragma once
// Runs another program safely: directly (no shell) with an argument list, in its own process
// group, with only standard descriptors open, without the program's own secrets in its
// environment, under a time limit (or none) that kills the whole group, with capped output.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorsaline {

struct ProcessRequest {
  std::string program;                     // a path; run as is, never looked up through PATH
  std::vector<std::string> args;           // argv[1] onwards
  std::optional<std::string> stdin_data;   // none: the child reads /dev/null
  bool capture_output = true;              // false: stdout and stderr go to /dev/null
  bool discard_errors = false;             // true: stderr goes to /dev/null even while stdout is captured
  // None: the program may run as long as it needs; once it ends, what still holds its output open
  // gets two seconds before the group is killed.
  std::optional<std::chrono::milliseconds> timeout{std::chrono::milliseconds(20000)};
  std::size_t output_cap = 1 << 20;        // per stream; the rest is read and dropped
  bool err_keeps_tail = false;             // stderr keeps its last output_cap bytes, not its first
  // "NAME=value" entries added to the scrubbed environment, in place of any inherited ones of
  // the same name.
  std::vector<std::string> extra_env;
  // Asked at least every 25 ms while the child runs; true kills its whole group at once.
  std::function<bool()> cancelled;
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // none when a signal ended it
  std::optional<int> signal;
  bool timed_out = false;        // the time limit was reached and the group was killed
  bool cancelled = false;        // the caller gave the child up and the group was killed
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Fails only when the program cannot be started; the text is the system's error text.
Result<ProcessOutcome> run_process(const ProcessRequest& request);

// True for variables that carry this program's secrets (API keys and the like).
bool is_secret_variable(std::string_view name);

// The current environment without the secret variables.
std::vector<std::string> scrubbed_environment();

// Checks that a path names an executable regular file given as an absolute path.
Status check_executable(const std::string& path);

// check_executable, and the file belongs to this user or to root and nobody else may change it:
// for programs whose path comes from the settings.
Status check_trusted_executable(const std::string& path);

// A bare program name looked up in the absolute entries of PATH (relative ones are skipped): the
// first executable regular file of that name.
Result<std::string> find_in_path(std::string_view name);

}  // namespace vorsaline
