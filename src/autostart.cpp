/*
 * Keeps a desktop entry in step with an on/off setting. apply_autostart finds the folder, then
 * either removes the entry or resolves the running executable and hands its path to enable, which
 * builds the wanted text and writes only on a difference. Each step returns its failure upward,
 * and apply_autostart turns it into a log line, so its caller gets no result.
 */
#include "src/autostart.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace vorsaline::autostart {
namespace {
constexpr std::string_view kTarget = "keffa_app_lib::autostart";
}

Result<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over, as the XDG base directory rules ask, so an unset, empty or
  // relative variable falls through to HOME.
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return fail("no home folder");
}

std::string exec_argument(const std::string& argument) {
  // Quoting rules of the Exec key: an argument with a reserved character goes in double quotes,
  // inside which ", `, $ and \ take a backslash; "%" is doubled as it would start a field code.
  // The whole line is then a string value, whose own escape turns each backslash into two.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish from the command line. For /opt/a $b
  // the space forces quoting: inner becomes "/opt/a \$b", and the second loop doubles the
  // backslash, giving "/opt/a \\$b".
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string inner;
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    if (c == '%') inner += '%';
    inner += c;
  }
  if (quote) inner = "\"" + inner + "\"";
  std::string value;
  for (char c : inner) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

std::string entry_text(const std::filesystem::path& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vorsaline\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(exe.string()));
}

Status enable(const std::filesystem::path& dir, const std::filesystem::path& exe) {
  auto path = dir / entry_name;
  std::string text = entry_text(exe);
  // A missing, unreadable or oversized entry fails this read and goes on to the write, just like
  // one with different text.
  if (auto existing = read_file(path, 64 * 1024); existing && *existing == text) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  if (auto st = write_file_atomic(path, text, 0644); !st) return st;
  log::info(kTarget, "Autostart entry written: {}", path.string());
  return {};
}

Status disable(const std::filesystem::path& dir) {
  auto path = dir / entry_name;
  std::error_code ec;
  // remove returns false both for a missing file and for a failure; ec tells them apart, and a
  // missing entry counts as done.
  if (!std::filesystem::remove(path, ec)) {
    if (ec) return fail(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
    return {};
  }
  log::info(kTarget, "Autostart entry removed: {}", path.string());
  return {};
}

void apply_autostart(bool enabled) {
  auto outcome = [&]() -> Status {
    auto dir = autostart_dir();
    if (!dir) return fail(dir.error());
    if (!enabled) return disable(*dir);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("the program's path is unknown: {}", ec.message()));
    return enable(*dir, exe);
  }();
  if (!outcome) log::warn(kTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, outcome.error());
}

}  // namespace vorsaline::autostart
