#pragma once
// The settings window's list of interrupted dictations: it lists, finishes and deletes them
// through the three commands.
#include <memory>

#include "src/actions/recovery.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::recovery {

// `list_interrupted_dictations`, `recover_dictation`, `discard_interrupted_dictation`.
Status register_recovery_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> app);

}  // namespace vorsaline::recovery
