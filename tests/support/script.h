#pragma once
// A shell script that a test writes and hands over by its absolute path, standing in for a program
// of the desktop.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorsaline::testing {

// Writes "#!/bin/sh" and the body to path, makes it executable and answers the path.
inline std::string write_script(const std::filesystem::path& path, std::string_view body) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// The text in single quotes for the script, every single quote in it kept.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vorsaline::testing
