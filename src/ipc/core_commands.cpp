#include "src/ipc/core_commands.h"

#include <fmt/format.h>

#include "src/commands/models.h"
#include "src/logging.h"
#include "src/managers/model/model_manager.h"

namespace vorsaline::ipc {

Status start_core_commands(Dispatcher& dispatcher, EventSink& events) {
  auto models = models::ModelManager::create(models::default_model_manager_env(&events, false));
  if (!models) {
    log::error("keffa_app_lib::managers::model", "Failed to initialize model manager: {}", models.error());
    return fail(fmt::format("Failed to initialize model manager: {}", models.error()));
  }
  return commands::register_model_commands(dispatcher, std::move(*models));
}

}  // namespace vorsaline::ipc
