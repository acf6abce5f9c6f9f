#pragma once
// The microphone recorder: one open microphone turned into takes of 16 kHz mono float samples.
// A dedicated worker thread owns the capture stream, drains its ring, resamples, runs voice
// activity detection and the level meter, and reports through four callbacks; everyone else talks
// to it only through commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_host.h"
#include "src/audio_toolkit/audio/capture_stream.h"
#include "src/audio_toolkit/vad/voice_activity_detector.h"
#include "src/base/result.h"
#include "src/base/runtime.h"

namespace vorsaline::audio_toolkit::audio {

// A channel for exactly one value. Dropping the sender unanswered disconnects the receiver.
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool done = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }
  void send(T value) { finish(std::move(value)); }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void finish(std::optional<T> value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->value = std::move(value);
      s_->done = true;
    }
    s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  // The value, or nothing once the sender went away unanswered.
  std::optional<T> wait() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return s_->done; });
    return std::move(s_->value);
  }
  enum class Outcome { received, disconnected, timed_out };
  Outcome wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(s_->mutex);
    if (!s_->ready.wait_for(lock, timeout, [&] { return s_->done; })) return Outcome::timed_out;
    return s_->value ? Outcome::received : Outcome::disconnected;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

struct Ack {};
using AckReceiver = OneShotReceiver<Ack>;

using LevelCallback = std::function<void(std::vector<float>)>;
using SamplesCallback = std::function<void(std::span<const float>)>;
using PeakCallback = std::function<void(float)>;
// Every 16 kHz frame's level: 0 for a frame of exact zeros, above 0 otherwise.
using SignalCallback = std::function<void(float)>;
using SilenceNotifier = std::function<void(std::uint64_t take_id)>;

// A detector shared between the recorder's owner and its worker, one call at a time.
struct SharedDetector {
  std::mutex mutex;
  std::unique_ptr<vad::VoiceActivityDetector> detector;
};

// What a stop hands back. `raw_fallback` travels with the samples, so a later stop elsewhere
// cannot change what this take's reader sees.
struct TakeAudio {
  std::vector<float> samples;
  bool raw_fallback = false;
  // A cancel landed while the take was being stopped: the samples are still handed back, so the
  // take's owner can keep a long take as a cancelled one.
  bool cancelled = false;
};

enum class OpenErrorKind { permission_denied, other };
struct OpenError {
  std::string message;
  OpenErrorKind kind = OpenErrorKind::other;
};

// True when the text, lower-cased, contains "access is denied", "permission denied" or "0x80070005".
bool is_permission_denied_error(std::string_view text);

class AudioRecorder {
 public:
  // How long open waits for the worker's stream before giving up.
  static constexpr std::chrono::seconds kStartupLimit{5};

  AudioRecorder(std::shared_ptr<platform::AudioHost> host, std::optional<unsigned> selected_channel);
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;
  // Discarding an open recorder closes its command channel; the worker ends on its own.
  ~AudioRecorder();

  AudioRecorder& with_vad(std::unique_ptr<vad::VoiceActivityDetector> detector, std::size_t normal_hangover,
                          std::size_t long_hangover);
  AudioRecorder& with_level_callback(LevelCallback cb);
  AudioRecorder& with_samples_callback(SamplesCallback cb);
  AudioRecorder& with_peak_callback(PeakCallback cb);
  AudioRecorder& with_signal_callback(SignalCallback cb);
  AudioRecorder& with_silence_notifier(SilenceNotifier cb);

  std::expected<void, OpenError> open(std::optional<platform::DeviceHandle> device);
  Result<AckReceiver> start(std::uint64_t take_id, std::uint32_t silence_stop_ms, std::uint8_t vad_mode);
  Result<TakeAudio> stop();
  void close();
  bool is_stream_lost() const;

  std::optional<unsigned> selected_channel() const { return selected_channel_; }
  void set_selected_channel(std::optional<unsigned> channel) { selected_channel_ = channel; }
  std::size_t normal_hangover() const { return normal_hangover_; }
  std::size_t long_hangover() const { return long_hangover_; }
  std::size_t frame_length() const { return frame_length_; }
  // The device the running worker was opened with.
  const std::optional<platform::DeviceHandle>& device() const { return device_; }

  struct StartCmd {
    OneShotSender<Ack> ack;
    std::chrono::steady_clock::time_point sent_at;
    std::uint64_t take_id = 0;
    std::uint32_t silence_stop_ms = 0;
    std::uint8_t vad_mode = 0;
  };
  struct StopCmd {
    OneShotSender<TakeAudio> reply;
  };
  // One command; only the member its kind names is used.
  struct Cmd {
    enum class Kind { Start, Stop, Shutdown } kind = Kind::Shutdown;
    StartCmd start;
    StopCmd stop;
  };

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::optional<unsigned> selected_channel_;
  std::shared_ptr<Channel<Cmd>> commands_;
  std::optional<platform::DeviceHandle> device_;
  std::shared_ptr<InputConfigCache> config_cache_;
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  std::shared_ptr<std::atomic<bool>> worker_ended_;
  std::thread worker_;
  // Workers whose device never answered at the start; joined when the recorder goes.
  std::vector<std::thread> abandoned_;
  std::shared_ptr<SharedDetector> detector_;
  std::size_t frame_length_ = 0;
  std::size_t normal_hangover_ = 0;
  std::size_t long_hangover_ = 0;
  LevelCallback level_cb_;
  SamplesCallback samples_cb_;
  PeakCallback peak_cb_;
  SignalCallback signal_cb_;
  SilenceNotifier silence_cb_;
};

}  // namespace vorsaline::audio_toolkit::audio
