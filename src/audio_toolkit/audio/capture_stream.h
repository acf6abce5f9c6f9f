#pragma once
// The capture stream of one microphone: builds it through the audio host and moves its audio,
// reduced to one channel of float samples at the device rate, into a lock-free ring that the
// microphone worker drains. The data callback only converts, selects or averages channels,
// pushes and counts what does not fit: it never allocates, locks, logs or blocks.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/audio_host.h"
#include "src/audio_toolkit/audio/capture_ring.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/base/result.h"

namespace vorsaline::audio_toolkit::audio {

// Shared by the data callback and the microphone worker.
struct CaptureControl {
  std::atomic<std::uint64_t> dropped_samples{0};  // mono samples the ring had no room for
  std::atomic<bool> pause_requested{false};       // set and cleared by the worker
  std::atomic<bool> paused{false};                // set by the callback to acknowledge a pause
};

struct CachedInputConfig {
  std::string device_name;
  InputStreamConfig config;
};

// The configuration last used for one device name; outlives streams and workers.
struct InputConfigCache {
  std::mutex mutex;
  std::optional<CachedInputConfig> entry;
};

struct BuiltInputStream {
  std::unique_ptr<platform::InputStream> stream;  // dropping it stops capture
  std::uint32_t sample_rate = 0;
  CaptureRingConsumer consumer;
};

// Everything the data callback touches.
struct InputCallbackState {
  std::optional<unsigned> selection;  // an existing channel to take; none averages all
  CaptureRingProducer producer;
  std::shared_ptr<CaptureControl> control;
  std::uint16_t channels = 1;
};

// One sample of a capture format as a float in [-1, 1].
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(std::int8_t x) { return static_cast<float>(x) / 128.0f; }
inline float sample_to_f32(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }

// Handles one interleaved buffer of `samples` values of type T.
template <typename T>
void input_callback(InputCallbackState& state, const T* data, std::size_t samples) {
  CaptureControl& control = *state.control;
  if (control.pause_requested.load(std::memory_order_acquire) && control.paused.load(std::memory_order_acquire)) {
    return;
  }
  const std::size_t channels = state.channels;
  const std::size_t frames = samples / channels;
  const std::size_t n = std::min(frames, state.producer.free_slots());
  if (n > 0) {
    RingSlices out = state.producer.slots(n);
    std::size_t frame = 0;
    for (std::span<float> run : {out.first, out.second}) {
      for (float& slot : run) {
        const T* f = data + frame * channels;
        if (channels == 1) {
          slot = sample_to_f32(f[0]);
        } else if (state.selection) {
          slot = sample_to_f32(f[*state.selection]);
        } else {
          float sum = 0.0f;
          for (std::size_t c = 0; c < channels; ++c) sum += sample_to_f32(f[c]);
          slot = sum / static_cast<float>(channels);
        }
        ++frame;
      }
    }
    state.producer.commit(n);
  }
  if (frames > n) control.dropped_samples.fetch_add(frames - n, std::memory_order_relaxed);
  if (control.pause_requested.load(std::memory_order_acquire)) control.paused.store(true, std::memory_order_release);
}

// Whether the data callback can convert the format (I8, I16, I32, U8, F32).
bool is_capture_format(InputSampleFormat format);

// The data callback for a capture format, or none for a format it cannot convert.
std::optional<platform::InputDataCallback> make_input_callback(InputSampleFormat format,
                                                               std::shared_ptr<InputCallbackState> state);

// Raises `stream_failed`; nothing else.
platform::StreamErrorCallback make_input_error_callback(std::shared_ptr<std::atomic<bool>> stream_failed);

// Opens and starts the device's capture stream. The configuration comes from the cache when it
// holds one for the device's name, else from choose_input_config, and is cached after a
// successful start. `selected_channel` is 0-based; none averages every channel.
Result<BuiltInputStream> build_input_stream(platform::AudioHost& host, const platform::DeviceHandle& device,
                                            InputConfigCache& cache, std::optional<unsigned> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace vorsaline::audio_toolkit::audio
