#pragma once
// The language-model command of the settings page: the models a provider offers.
#include "src/ipc/dispatcher.h"
#include "src/result.h"

namespace vorsaline::commands {

Status register_llm_commands(ipc::Dispatcher& dispatcher);

}  // namespace vorsaline::commands
