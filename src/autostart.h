#pragma once
// Starting the program at login: an XDG autostart entry, "vorsaline.desktop" in the autostart
// folder of the user's configuration ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
// Every start brings the entry into line with the setting.
#include <filesystem>
#include <string>

#include "src/base/result.h"

namespace vorsaline::autostart {

inline constexpr std::string_view entry_name = "vorsaline.desktop";

// The user's autostart folder; an error without a home folder.
Result<std::filesystem::path> autostart_dir();

// One argument quoted for an Exec line and escaped for a desktop-entry string value.
std::string exec_argument(const std::string& argument);
// The entry's text for the program at exe.
std::string entry_text(const std::filesystem::path& exe);

// Writes the entry (when missing or different) or removes it (when present).
Status enable(const std::filesystem::path& dir, const std::filesystem::path& exe);
Status disable(const std::filesystem::path& dir);

// Turns launch at login on or off for the running program; failures go to the log only.
void apply_autostart(bool enabled);

}  // namespace vorsaline::autostart
