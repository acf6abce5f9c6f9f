#pragma once
// Command mode's configured target: a program of the person's own, started without a shell, or a
// web address; and the word key that compares wake phrases by their letters and digits alone.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::command_mode {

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

}  // namespace vorsaline::command_mode
