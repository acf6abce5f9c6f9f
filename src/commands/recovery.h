#pragma once
// Finishing an interrupted dictation from its journal entry: a history entry with its recording,
// and its words on the clipboard. The settings window lists, finishes and deletes them through
// the three commands.
#include <memory>
#include <string_view>

#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/history.h"

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::recovery {

inline constexpr std::string_view kTarget = "keffa_app_lib::commands::recovery";

Result<HistoryEntry> recover_dictation(actions::DictationHost& app, std::string_view id);

// `list_interrupted_dictations`, `recover_dictation`, `discard_interrupted_dictation`.
Status register_recovery_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> app);

}  // namespace vorsaline::recovery
