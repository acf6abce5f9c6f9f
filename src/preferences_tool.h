#pragma once
// The tool that prints other programs' stored preferences (`defaults` on the desktop the imports
// come from). This desktop has none, so nothing is ever run here; tests hand in a program of their
// own by its absolute path. Never chosen through the environment.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/process.h"

namespace vorsaline::preferences_tool {

struct PreferencesTool {
  std::string program;  // an absolute path
  std::chrono::milliseconds timeout{10000};
};

// What is kept of the tool's standard output at most.
inline constexpr std::size_t output_cap = std::size_t{16} << 20;

// The tool of this desktop: none.
std::optional<PreferencesTool> system_tool();

// Runs the tool with these arguments, without a shell, standard input from the null device and
// its output captured. Fails with the system's text when it cannot be started.
Result<ProcessOutcome> run(const PreferencesTool& tool, std::vector<std::string> args);

}  // namespace vorsaline::preferences_tool
