#pragma once
// The settings page's commands for formatting by a language model and for cloud transcription:
// the list of prompts and the one in use, the provider of each family with its base URL, API key
// and model, and whether the on-device model can be used. API keys go to the credential store
// through the settings store and never into a log line, an event or an answer.
#include "src/base/clock.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {

// New prompt ids are read from the clock's wall time.
Status register_post_process_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store, const Clock& clock);

}  // namespace vorsaline::commands
