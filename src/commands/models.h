#pragma once
// The model commands of the front end over the managed model manager ("modelManager"):
// get_available_models, get_model_info (argument "modelId"), rescan_local_models, the download
// commands download_model, delete_model and cancel_download, and the selection commands
// set_active_model, get_current_model, is_model_loading and get_transcription_model_status.
#include <functional>
#include <memory>
#include <string_view>

#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"

namespace vorsaline::commands {

// Manages the manager under "modelManager" and registers the bodies; the selection commands and
// delete_model (which unloads the chosen model) go through the transcription manager.
Status register_model_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<models::ModelManager> manager,
                               std::shared_ptr<managers::TranscriptionManager> transcription);

// Takes the loading flag, checks the model, stores the choice and loads it, unless the unload
// policy is `immediately` (then only the choice is stored and announced). A failed load puts the
// former choice back.
Status set_active_model(models::ModelManager& manager, managers::TranscriptionManager& transcription,
                        std::string_view model_id);

// Routes by the model's source; a failure is logged, emitted as model-download-failed and answered.
Status download_model(models::ModelManager& manager, std::string_view model_id);
// Clears the choice (unloading the engine) when it is this model, then deletes its files.
Status delete_model(models::ModelManager& manager, const std::function<void()>& unload_engine,
                    std::string_view model_id);

// Runs the rescan on the blocking pool and waits for it; "rescan task panicked: {}" when it threw.
Status rescan_local_models(const std::shared_ptr<models::ModelManager>& manager);

}  // namespace vorsaline::commands
