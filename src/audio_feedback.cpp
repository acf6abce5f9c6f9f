/*
 * Plays short sound files through the program's audio host. A cue's path is resolved first; then
 * playback picks a device, opens a stream, decodes the whole file with libsndfile, converts it to
 * the stream's format, writes it and waits for it to drain. The two cue players read the settings
 * when called and log failures instead of returning them, so a broken sound does not reach their
 * callers as an error.
 */
#include "src/audio_feedback.h"

#include <sndfile.h>

#include <cmath>
#include <thread>
#include <vector>

#include "src/base/logging.h"

namespace vorsaline::audio_feedback {

namespace {

constexpr std::string_view kTarget = "keffa_app_lib::audio_feedback";
constexpr const char* kAlert = "resources/interrupted.wav";

// The word becomes part of the file name in resolve_sound_path, so changing a theme's word means
// renaming its sound files.
std::string theme_word(settings::SoundTheme theme) { return std::string(settings::choice_name(theme)); }

// No choice, the exact word "Default" and a name that matches nothing all lead to the host's
// default output. Failing to list the devices is an error, not a fallback.
Result<platform::DeviceHandle> choose_output(platform::AudioHost& host, const std::optional<std::string>& wanted) {
  if (!wanted || *wanted == "Default") {
    log::debug(kTarget, "Using default device");
    return host.default_output_device();
  }
  auto all = host.devices();
  if (!all) return fail(all.error());
  for (const auto& d : *all) {
    // Skips input devices, so a microphone sharing the wanted name is not picked.
    if (!d.output) continue;
    // A device whose name cannot be read is passed over; a later one may still match.
    auto name = host.device_name(d);
    if (name && *name == *wanted) return d;
  }
  log::warn(kTarget, "Device '{}' not found, using default device", *wanted);
  return host.default_output_device();
}

struct Decoded {
  std::vector<float> frames;  // interleaved
  // convert divides by this, so it must be above zero; decode refuses files where it is not.
  int channels = 1;
  int rate = 0;
};

Result<Decoded> decode(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // With no handle to ask, libsndfile gives the reason for the last failed open when passed null.
  if (!f) return fail(fmt::format("could not open {}: {}", path.string(), sf_strerror(nullptr)));
  Decoded out;
  out.channels = info.channels;
  out.rate = info.samplerate;
  // Checked before the sizes are computed, because a negative count cast to size_t would become
  // huge.
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(f);
    return fail(fmt::format("{} holds no playable audio", path.string()));
  }
  out.frames.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, out.frames.data(), info.frames);
  sf_close(f);
  // The file may hold fewer frames than its header claims; the unread rest is cut off so that it
  // does not play as silence.
  out.frames.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * static_cast<std::size_t>(info.channels));
  return out;
}

// The decoded sound in the device's rate and channel count (linear interpolation), times the gain.
std::vector<float> convert(const Decoded& d, const platform::StreamConfig& config, float gain) {
  const std::size_t in_frames = d.frames.size() / static_cast<std::size_t>(d.channels);
  const std::size_t out_ch = std::max<std::uint16_t>(config.channels, 1);
  // Source frames per output frame: 24000 Hz into 48000 Hz gives 0.5, so 100 frames become 200.
  const double step = static_cast<double>(d.rate) / static_cast<double>(config.sample_rate);
  const std::size_t out_frames =
      in_frames == 0 ? 0 : static_cast<std::size_t>(std::ceil(static_cast<double>(in_frames) / step));
  std::vector<float> out(out_frames * out_ch);
  for (std::size_t i = 0; i < out_frames; ++i) {
    const double pos = static_cast<double>(i) * step;
    // The loop does not run for an empty sound, so in_frames - 1 cannot wrap. Position 1.5 mixes
    // frames 1 and 2 half and half; past the last frame both indexes stay on it and its value is
    // held.
    const std::size_t a = std::min(static_cast<std::size_t>(pos), in_frames - 1);
    const std::size_t b = std::min(a + 1, in_frames - 1);
    const float t = static_cast<float>(pos - static_cast<double>(a));
    for (std::size_t c = 0; c < out_ch; ++c) {
      // Source channels repeat in turn: mono fills both sides of a stereo device, while stereo on
      // a mono device plays its first channel alone.
      const std::size_t src = c % static_cast<std::size_t>(d.channels);
      const float x = d.frames[a * d.channels + src];
      const float y = d.frames[b * d.channels + src];
      out[i * out_ch + c] = (x + (y - x) * t) * gain;
    }
  }
  return out;
}

}  // namespace

float clamp_volume(float volume) {
  // Tested first because clamp would let NaN through; infinity also gives 1.0 here, not the
  // maximum.
  if (!std::isfinite(volume)) return 1.0f;
  return std::clamp(volume, 0.0f, kMaxVolume);
}

// None means the folder or resource could not be resolved. A custom path is returned without
// checking that the file exists, so a missing one fails later, in decode.
std::optional<std::filesystem::path> resolve_sound_path(const FeedbackContext& app, settings::SoundTheme theme,
                                                        bool stop) {
  if (theme == settings::SoundTheme::custom) {
    auto dir = app.app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / (stop ? "custom_stop.wav" : "custom_start.wav");
  }
  auto path = app.resolve_resource("resources/" + theme_word(theme) + (stop ? "_stop.wav" : "_start.wav"));
  if (!path) return std::nullopt;
  return *path;
}

Status play_sound_on_device(platform::AudioHost& host, const std::filesystem::path& path,
                            const std::optional<std::string>& output_device, float volume) {
  auto device = choose_output(host, output_device);
  if (!device) return fail(device.error());
  auto config = host.default_output_config(*device);
  if (!config) return fail(config.error());
  auto stream = host.open_playback(*device, *config);
  if (!stream) return fail(stream.error());
  auto sound = decode(path);
  if (!sound) return fail(sound.error());
  // Converts to the configuration the opened stream reports, not the one requested above.
  const auto samples = convert(*sound, (*stream)->config(), clamp_volume(volume));
  if (auto st = (*stream)->write(samples); !st) return st;
  return (*stream)->drain();
}

void play_feedback_sound(const FeedbackContext& app, const std::filesystem::path& path) {
  const auto s = app.settings();
  if (auto st = play_sound_on_device(*app.host, path, s.selected_output_device, s.audio_feedback_volume); !st) {
    log::error(kTarget, "Failed to play sound '{}': {}", path.string(), st.error());
  }
}

std::optional<ResolvedAlert> resolve_interrupted_alert(const FeedbackContext& app) {
  const auto s = app.settings();
  auto path = app.resolve_resource(kAlert);
  if (!path) {
    log::error(kTarget, "The interrupted alert '{}' could not be resolved, so nothing will sound: {}", kAlert,
               path.error());
    return std::nullopt;
  }
  // The alert has a floor: a setting of 0.2, or even 0, plays at 0.6, while 1.5 stays 1.5.
  return ResolvedAlert{*path, s.selected_output_device, std::max(clamp_volume(s.audio_feedback_volume), 0.6f)};
}

void play_interrupted_alert(const FeedbackContext& app) {
  auto alert = resolve_interrupted_alert(app);
  if (!alert) return;
  log::info(kTarget, "[alert] interrupted alert -> device={} volume={} file={}",
            alert->output_device ? *alert->output_device : std::string("system default"), alert->volume,
            alert->path.string());
  if (auto st = play_sound_on_device(*app.host, alert->path, alert->output_device, alert->volume); !st) {
    log::error(kTarget, "Failed to play the interrupted alert: {}", st.error());
  }
}

}  // namespace vorsaline::audio_feedback
