/*
 * Runs a shell command through popen, collects its standard output in chunks until end of file,
 * and returns the text only if pclose reports status zero.
 */
#include "tests/support/command_output.h"

#include <array>
#include <cstdio>

namespace vorsaline::testing {

std::optional<std::string> output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace vorsaline::testing
