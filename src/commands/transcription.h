#pragma once
// The transcription commands of the front end over the managed transcription manager: the idle
// unload policy (set_model_unload_timeout), the load status (get_model_load_status), a manual
// unload (unload_model_manually) and the accelerator choices (get_available_accelerators).
#include <memory>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/transcription.h"

namespace vorsaline::commands {

// Manages the manager under "transcriptionManager" and registers the bodies.
Status register_transcription_commands(ipc::Dispatcher& dispatcher,
                                       std::shared_ptr<managers::TranscriptionManager> transcription);

// {is_loaded, current_model}: loaded when the slot holds an engine or a run holds it outside.
Json model_load_status(const managers::TranscriptionManager& transcription);

// Stores the policy given as the variant's name (or a one-member object with a null value).
Status set_model_unload_timeout(const managers::TranscriptionManager& transcription, const Json& timeout);

}  // namespace vorsaline::commands
