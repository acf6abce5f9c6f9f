#pragma once
// Keys that someone else claims when pressed alone: another dictation program (by its own
// preferences) and the desktop's own use of the Globe key; and whether this computer runs on a
// battery.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/settings/app_settings.h"

namespace vorsaline::key_conflicts {

enum class ClaimAction { dictation, input_source, emoji_picker, system_dictation };

struct DictationKeyClaim {
  std::string owner;
  std::string binding;
  ClaimAction action = ClaimAction::dictation;
  bool running = false;
  bool clashes = false;
  bool operator==(const DictationKeyClaim&) const = default;
};

// What the claims are read from. A desktop without a tool for other programs' preferences reads
// none, and then no claim is made.
struct ClaimSources {
  // A value of another program's preferences (domain, key), as the tool prints it; none when it
  // is not set or cannot be read.
  std::function<std::optional<std::string>(std::string_view domain, std::string_view key)> read_preference;
  // Whether a process of that exact name runs now.
  std::function<bool(std::string_view name)> running;
};

// This desktop's sources: no preferences tool; processes read from /proc.
ClaimSources system_sources();

// White space off both ends, then every double quote and backslash dropped.
std::string clean_preference_value(std::string_view text);

// Whether a process of this name (its /proc/<pid>/comm, or the base name of its executable for
// names longer than comm holds) runs under proc_root.
bool process_running(std::string_view name, const std::filesystem::path& proc_root = "/proc");

// The claims, the other dictation program's first; `clashes` against the `transcribe` binding.
std::vector<DictationKeyClaim> dictation_key_conflicts(const settings::AppSettings& settings,
                                                       const ClaimSources& sources);

// {"owner", "binding", "action", "running", "clashes"}.
Json to_json(const DictationKeyClaim& claim);

// True when a power supply under power_supply_root has the type "Battery" and is not a
// peripheral's (scope "Device").
bool is_laptop(const std::filesystem::path& power_supply_root = "/sys/class/power_supply");

}  // namespace vorsaline::key_conflicts
