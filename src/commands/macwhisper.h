#pragma once
// The settings window's MacWhisper import: a preview of what it would add, and the apply that adds
// it. Each call reads MacWhisper's preferences and the settings afresh; nothing the settings hold
// changes, so a second apply adds nothing.
#include <optional>

#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/macwhisper_import.h"
#include "src/preferences_tool.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {

using MaybeTool = std::optional<preferences_tool::PreferencesTool>;

// What an import would add now; writes nothing.
Result<macwhisper_import::ImportSummary> preview_macwhisper_import(settings::SettingsStore& store, const MaybeTool& tool);
// Adds MacWhisper's setup to the settings, writing them only when that changes them, and logs the
// counts.
Result<macwhisper_import::ImportSummary> apply_macwhisper_import(settings::SettingsStore& store, const MaybeTool& tool);

Status register_macwhisper_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store, MaybeTool tool);

}  // namespace vorsaline::commands
