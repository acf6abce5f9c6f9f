#pragma once
// The page's engine and microphone commands: the engine state, a switch by engine key, and the
// engine and microphone menus that pop up under the overlay's chips. Beside them: what the picks
// in those menus reach, and the switch wired to the transcription manager.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.h"
#include "platform/native_menu.h"
#include "platform/shell.h"
#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/engine_switch.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/audio.h"
#include "src/managers/transcription.h"
#include "src/settings/app_settings.h"

namespace vorsaline::commands {

// What the engine commands and the menu picks reach.
struct EngineServices {
  engine_switch::SwitchEnv env;
  // The desktop's windows; none where the program has none (the invoke tool).
  platform::Shell* shell = nullptr;
  // The sound server, reached at the first use.
  std::function<Result<std::shared_ptr<platform::AudioHost>>()> audio_host;
  // The recording manager if one was made; none: there is no stream to reopen.
  std::function<std::shared_ptr<managers::AudioRecordingManager>()> recording_manager;
  Scheduler* scheduler = nullptr;
};

// The services' name in the managed state, where the menus' click handler finds them.
inline constexpr std::string_view engine_services_state = "engineServices";

// The switch's neighbours in the transcription service: the model list, the model in memory and
// the load after a switch, which waits for a load under way and then loads the model unless the
// next take no longer runs on it. The tray, the recording flag and the notices are the caller's.
engine_switch::SwitchEnv switch_env(std::shared_ptr<managers::TranscriptionManager> transcription,
                                    std::function<settings::AppSettings()> get_settings,
                                    engine_switch::EngineSwitch& engine_switch, ipc::EventSink& events,
                                    Scheduler& scheduler);

// The microphone menu: the system default, each device by name (the chosen one checked), the note
// that a change waits for the next take while one records, and the way to the sound settings.
platform::Menu microphone_menu(const std::vector<std::string>& device_names, const settings::AppSettings& settings,
                               bool recording);

// After a microphone pick was stored: the stream follows it once no take records.
void reopen_microphone_when_idle(const EngineServices& services);

// Manages the services under their name and registers get_engine_state, switch_engine,
// open_engine_menu and open_microphone_menu.
Status register_engine_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<EngineServices> services);

}  // namespace vorsaline::commands
