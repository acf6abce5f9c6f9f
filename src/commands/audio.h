#pragma once
// The page's audio commands: microphones, input channel, output device, microphone mode,
// custom-sound checks and test sounds, registered with the command dispatcher.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/audio_host.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/audio.h"

namespace vorsaline::commands {

// What the audio commands use. The host and the manager are asked for on each use, so a sound
// server that was not reachable at start-up is found once it runs.
struct AudioCommandServices {
  std::function<Result<std::shared_ptr<platform::AudioHost>>()> host;
  std::function<Result<std::shared_ptr<managers::AudioRecordingManager>>()> manager;
  managers::SettingsAccess settings;
  std::function<Result<std::filesystem::path>(const std::string& relative)> resolve_resource;
  std::function<Result<std::filesystem::path>()> app_data_dir;
};

// Whether "custom_<name>.wav" exists in the application data folder; false when the folder is unknown.
bool custom_sound_exists(const AudioCommandServices& services, const std::string& name);

Status register_audio_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AudioCommandServices> services);

}  // namespace vorsaline::commands
