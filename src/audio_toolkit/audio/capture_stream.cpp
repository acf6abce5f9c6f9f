/*
 * Turns a device into a running capture stream. build_input_stream settles a configuration,
 * creates the ring and gives its producer end to a data callback typed for the device's sample
 * format, while the caller receives the consumer end. The callback holds its state by shared
 * pointer, so the state lives as long as the host keeps the callback. Stream errors travel
 * separately, through an atomic flag. Channel count, rate and format are checked before the
 * callback exists, because it divides and indexes by them without testing again.
 */
#include "src/audio_toolkit/audio/capture_stream.h"

#include <chrono>
#include <stdexcept>

#include "src/audio_toolkit/audio/log_target.h"
#include "src/base/logging.h"

namespace vorsaline::audio_toolkit::audio {

namespace {

using Steady = std::chrono::steady_clock;

std::chrono::duration<double, std::milli> since(Steady::time_point start) {
  auto d = Steady::now() - start;
  return d.count() < 0 ? std::chrono::duration<double, std::milli>(0) : d;
}

// Fixes T when the stream is built, so no buffer has to switch on the format again. The untyped
// pointer is cast straight to T, so T must match the format the stream is opened with;
// make_input_callback keeps that pairing.
template <typename T>
platform::InputDataCallback callback_for(std::shared_ptr<InputCallbackState> state) {
  return [state = std::move(state)](const void* data, std::size_t samples) {
    input_callback<T>(*state, static_cast<const T*>(data), samples);
  };
}

}  // namespace

// Must accept exactly the formats make_input_callback handles: build_input_stream dereferences
// that function's optional on the strength of this check alone.
bool is_capture_format(InputSampleFormat format) {
  switch (format) {
    case InputSampleFormat::I8:
    case InputSampleFormat::I16:
    case InputSampleFormat::I32:
    case InputSampleFormat::U8:
    case InputSampleFormat::F32: return true;
    default: return false;
  }
}

std::optional<platform::InputDataCallback> make_input_callback(InputSampleFormat format,
                                                               std::shared_ptr<InputCallbackState> state) {
  switch (format) {
    case InputSampleFormat::I8: return callback_for<std::int8_t>(std::move(state));
    case InputSampleFormat::I16: return callback_for<std::int16_t>(std::move(state));
    case InputSampleFormat::I32: return callback_for<std::int32_t>(std::move(state));
    case InputSampleFormat::U8: return callback_for<std::uint8_t>(std::move(state));
    case InputSampleFormat::F32: return callback_for<float>(std::move(state));
    default: return std::nullopt;
  }
}

platform::StreamErrorCallback make_input_error_callback(std::shared_ptr<std::atomic<bool>> stream_failed) {
  // The error text is dropped here; the microphone worker finds the flag set and logs a line of
  // its own.
  return [stream_failed = std::move(stream_failed)](const std::string&) {
    stream_failed->store(true, std::memory_order_release);
  };
}

Result<BuiltInputStream> build_input_stream(platform::AudioHost& host, const platform::DeviceHandle& device,
                                            InputConfigCache& cache, std::optional<unsigned> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<std::atomic<bool>> stream_failed) {
  const auto start = Steady::now();
  // An unreadable name becomes empty, which bypasses the cache both at the lookup and at the store
  // below. Otherwise all nameless devices would share one entry.
  std::string name = host.device_name(device).value_or("");

  std::optional<InputStreamConfig> cached;
  {
    // The lock covers only the copy out of the cache, so no host call runs while it is held.
    std::lock_guard lock(cache.mutex);
    if (cache.entry && !name.empty() && cache.entry->device_name == name) cached = cache.entry->config;
  }
  const bool from_cache = cached.has_value();
  InputStreamConfig config;
  if (cached) {
    config = *cached;
  } else {
    auto chosen = choose_input_config(host, device);
    if (!chosen) return fail("Failed to fetch preferred config: " + chosen.error());
    config = *chosen;
  }
  const auto fetch_time = since(start);

  log::info(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}", host.device_name(device).value_or(""),
            config.sample_rate, config.channels, platform::sample_format_name(config.sample_format));

  // Zero channels would divide by zero on the audio thread; a zero rate gives an empty ring.
  if (config.channels == 0) return fail("Unsupported channel count: 0");
  if (config.sample_rate == 0) return fail("Unsupported sample rate: 0");

  std::optional<unsigned> selection;
  // The index is 0-based but logged from 1. On a 2-channel device, index 1 is taken and logged as
  // channel 2, while index 2 leaves selection empty and the callback averages both channels.
  if (selected_channel && *selected_channel < config.channels) {
    selection = *selected_channel;
    log::info(kTarget, "Using selected input channel: {}", *selected_channel + 1);
  } else if (selected_channel) {
    log::warn(kTarget,
              "Selected input channel {} is out of range for a {}-channel device; averaging all channels instead",
              *selected_channel + 1, config.channels);
  } else {
    log::info(kTarget, "Averaging all {} input channels", config.channels);
  }

  const auto build_start = Steady::now();
  if (!is_capture_format(config.sample_format)) {
    return fail(fmt::format("Unsupported sample format: {}", platform::sample_format_name(config.sample_format)));
  }
  // Room for two seconds of mono audio: 48000 Hz gives 96000 slots. Samples that arrive while the
  // ring is full are counted as dropped.
  const std::size_t capacity = 2 * static_cast<std::size_t>(config.sample_rate);
  auto [producer, consumer] = make_capture_ring(capacity);
  // Touch every slot once here, so the audio thread never meets a page fault in fresh storage.
  if (producer.free_slots() != capacity) throw std::logic_error("new audio ring has its full capacity available");
  RingSlices all = producer.slots(capacity);
  std::fill(all.first.begin(), all.first.end(), 0.0f);
  std::fill(all.second.begin(), all.second.end(), 0.0f);
  // Publishing the zeros and skipping them on the consumer side leaves the ring empty again. This
  // has to be over before the stream plays, while no other thread uses either end.
  producer.commit(capacity);
  if (consumer.readable() != capacity) throw std::logic_error("pre-filled audio ring is readable");
  consumer.skip(capacity);

  auto state = std::make_shared<InputCallbackState>();
  state->selection = selection;
  state->producer = producer;
  state->control = std::move(control);
  state->channels = config.channels;
  auto on_data = make_input_callback(config.sample_format, state);

  // The state is filled in completely before this call, since the callback may run on the audio
  // thread once the stream plays.
  auto stream = host.build_input_stream(device, config, std::move(*on_data), make_input_error_callback(stream_failed));
  if (!stream) return fail("Failed to build input stream: " + stream.error());
  const auto build_time = since(build_start);

  const auto play_start = Steady::now();
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return fail("Failed to start microphone stream: " + played.error());
  }
  log::debug(kTarget, "mic worker init: fetch_config={:.1f}ms (cached={}) build_stream={:.1f}ms play={:.1f}ms",
             fetch_time.count(), from_cache, build_time.count(), since(play_start).count());

  // A configuration that failed to build or start has already returned above, and one that came
  // from the cache needs no second store.
  if (!from_cache && !name.empty()) {
    std::lock_guard lock(cache.mutex);
    cache.entry = CachedInputConfig{name, config};
  }
  return BuiltInputStream{std::move(*stream), config.sample_rate, std::move(consumer)};
}

}  // namespace vorsaline::audio_toolkit::audio
