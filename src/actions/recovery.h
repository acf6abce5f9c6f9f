#pragma once
// Finishing an interrupted dictation from its journal entry: a history entry with its recording,
// and its words on the clipboard. The settings window's commands use it, and so do the takes cut
// off in this run and those the last run left behind.
#include <string_view>

#include "src/base/result.h"
#include "src/managers/history.h"

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::recovery {

inline constexpr std::string_view kTarget = "keffa_app_lib::commands::recovery";

Result<HistoryEntry> recover_dictation(actions::DictationHost& app, std::string_view id);

}  // namespace vorsaline::recovery
