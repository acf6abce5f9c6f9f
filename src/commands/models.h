#pragma once
// The model commands of the front end over the managed model manager ("modelManager"):
// get_available_models, get_model_info (argument "modelId") and rescan_local_models.
#include <memory>

#include "src/ipc/dispatcher.h"
#include "src/managers/model/model_manager.h"
#include "src/result.h"

namespace vorsaline::commands {

// Manages the manager under "modelManager" and registers the bodies.
Status register_model_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<models::ModelManager> manager);

// Runs the rescan on the blocking pool and waits for it; "rescan task panicked: {}" when it threw.
Status rescan_local_models(const std::shared_ptr<models::ModelManager>& manager);

}  // namespace vorsaline::commands
