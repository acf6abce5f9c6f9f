#pragma once
// The model commands of the front end over the managed model manager ("modelManager"):
// get_available_models, get_model_info (argument "modelId"), rescan_local_models, and the
// download commands download_model, delete_model and cancel_download.
#include <functional>
#include <memory>
#include <string_view>

#include "src/ipc/dispatcher.h"
#include "src/managers/model/model_manager.h"
#include "src/result.h"

namespace vorsaline::commands {

// Manages the manager under "modelManager" and registers the bodies. unload_engine drops the
// loaded speech engine (delete_model calls it when the chosen model is deleted).
Status register_model_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<models::ModelManager> manager,
                               std::function<void()> unload_engine);

// Routes by the model's source; a failure is logged, emitted as model-download-failed and answered.
Status download_model(models::ModelManager& manager, std::string_view model_id);
// Clears the choice (unloading the engine) when it is this model, then deletes its files.
Status delete_model(models::ModelManager& manager, const std::function<void()>& unload_engine,
                    std::string_view model_id);

// Runs the rescan on the blocking pool and waits for it; "rescan task panicked: {}" when it threw.
Status rescan_local_models(const std::shared_ptr<models::ModelManager>& manager);

}  // namespace vorsaline::commands
