#pragma once
// The language-model command of the settings page: the models a provider offers.
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"

namespace vorsaline::commands {

Status register_llm_commands(ipc::Dispatcher& dispatcher);

}  // namespace vorsaline::commands
