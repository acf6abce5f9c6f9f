#pragma once
// Short audible cues: the theme's start and stop sounds, the interrupted alert and the test
// sound, played to their end on the chosen output device.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.h"
#include "src/base/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::audio_feedback {

// What the cues need of the program: its audio host, where resources and the application data
// live, and the current settings.
struct FeedbackContext {
  std::shared_ptr<platform::AudioHost> host;
  std::function<Result<std::filesystem::path>(const std::string& relative)> resolve_resource;
  std::function<Result<std::filesystem::path>()> app_data_dir;
  std::function<settings::AppSettings()> settings;
};

// The gain a cue plays at: a non-finite setting gives 1.0, a negative one 0, and it never exceeds
// kMaxVolume.
inline constexpr float kMaxVolume = 2.0f;
float clamp_volume(float volume);

std::optional<std::filesystem::path> resolve_sound_path(const FeedbackContext& app, settings::SoundTheme theme,
                                                        bool stop);
void play_feedback_sound(const FeedbackContext& app, const std::filesystem::path& path);
// Blocks until the sound has played to its end.
Status play_sound_on_device(platform::AudioHost& host, const std::filesystem::path& path,
                            const std::optional<std::string>& output_device, float volume);

struct ResolvedAlert {
  std::filesystem::path path;
  std::optional<std::string> output_device;
  float volume = 1.0f;
};
std::optional<ResolvedAlert> resolve_interrupted_alert(const FeedbackContext& app);
// Blocks until the alert has played to its end.
void play_interrupted_alert(const FeedbackContext& app);

}  // namespace vorsaline::audio_feedback
