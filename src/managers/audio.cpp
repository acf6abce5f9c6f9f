/*
 * Runs the microphone from device choice to finished take. Opening the stream resolves a device
 * from the settings, builds a recorder with voice detection on first need and opens it; the
 * recorder's callbacks then feed levels, samples and silence notices to the hooks. A take moves
 * the state from idle to active and back through stopping or cancelling, and in on-demand mode its
 * end closes the stream at once or after an idle delay. Counters make late work give up: idle
 * closes compare the stream generation, mutes the recording epoch, stops the cancel generation.
 * Locks nest in the order state, open, then recorder or mute.
 */
#include "src/managers/audio.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/vad/compact_vad.h"
#include "src/audio_toolkit/vad/silero_vad.h"
#include "src/audio_toolkit/vad/smoothed_vad.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/settings/settings_store.h"

namespace vorsaline::managers {

namespace {

constexpr std::string_view kAudioManagerTarget = "keffa_app_lib::managers::audio";
// Takes of 1 to 15999 samples are filled with zeros up to 20000: 12000 samples gain 8000 zeros,
// while 16000 samples stay as they are.
constexpr std::size_t kShortTake = 16000;
constexpr std::size_t kPaddedTake = 20000;
// A cancelled take of 7999 samples is dropped, one of 8000 is kept.
constexpr std::size_t kKeepCancelledMin = 8000;

using audio_toolkit::audio::AudioRecorder;
using Steady = std::chrono::steady_clock;

std::string option_text(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// Keeps the fraction of a millisecond: 1500 microseconds give "1.500ms".
std::string duration_text(Steady::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Uses the system clock because the value is read as wall-clock time; the durations in the logs
// use the steady clock, which clock changes do not move.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SettingsAccess SettingsAccess::process() {
  return SettingsAccess{[] { return settings::get_settings(); },
                        [](const std::function<void(settings::AppSettings&)>& change) {
                          return settings::update_settings(change);
                        }};
}

// A value other than silero reads as "Compact", the same split build_recorder makes, so logs and
// errors name the detector that was really built.
std::string_view vad_backend_display_name(settings::VadBackend backend) {
  return backend == settings::VadBackend::silero ? "Silero" : "Compact";
}

AudioRecordingManager::AudioRecordingManager(std::shared_ptr<platform::AudioHost> host,
                                             std::shared_ptr<RecordingHooks> hooks, SettingsAccess settings,
                                             Scheduler& scheduler, Options options)
    : host_(std::move(host)),
      hooks_(std::move(hooks)),
      settings_(std::move(settings)),
      scheduler_(scheduler),
      options_(options) {}

AudioRecordingManager::~AudioRecordingManager() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) recorder_->close();
}

Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(std::shared_ptr<platform::AudioHost> host,
                                                                             std::shared_ptr<RecordingHooks> hooks,
                                                                             SettingsAccess settings, Scheduler& scheduler,
                                                                             Options options) {
  // Read before the settings access is moved into the manager; after the move `settings` must not
  // be called here.
  auto s = settings.get();
  std::shared_ptr<AudioRecordingManager> m(
      new AudioRecordingManager(std::move(host), std::move(hooks), std::move(settings), scheduler, options));
  m->mode_ = s.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  // Runs before a stream can open, so that no mute of this run exists yet. Later, it could undo
  // the mute of a running take.
  m->unmute_after_crash();
  if (s.always_on_microphone) {
    if (auto st = m->start_microphone_stream(); !st) {
      log::error(kAudioManagerTarget, "Failed to open the always-on microphone at start-up: {}; it opens at the first take",
                 st.error());
    }
  }
  return m;
}

Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(std::shared_ptr<platform::AudioHost> host,
                                                                             std::shared_ptr<RecordingHooks> hooks,
                                                                             SettingsAccess settings, Scheduler& scheduler) {
  return create(std::move(host), std::move(hooks), std::move(settings), scheduler, Options{});
}

// Builds a recorder without installing it and without taking a lock, so update_vad_backend can
// prepare a replacement while the current recorder keeps running. Silero needs its model file and
// can fail here; the compact detector has no failing step.
Result<std::unique_ptr<AudioRecorder>> AudioRecordingManager::build_recorder(settings::VadBackend backend,
                                                                             std::optional<std::uint16_t> channel) {
  std::unique_ptr<audio_toolkit::vad::VoiceActivityDetector> raw;
  if (backend == settings::VadBackend::silero) {
    auto path = hooks_->resolve_resource_path("resources/models/silero_vad_v4.onnx");
    if (!path) return fail("Failed to resolve VAD path: " + path.error());
    auto vad = audio_toolkit::vad::SileroVad::create(*path);
    if (!vad) return fail("Failed to create SileroVad: " + vad.error());
    raw = std::move(*vad);
  } else {
    raw = std::make_unique<audio_toolkit::vad::CompactVad>();
  }
  // The frame length must be read before `raw` is moved into the smoother.
  const std::size_t frame = raw->frame_len();
  auto smoothed = audio_toolkit::vad::SmoothedVad::with_standard_counts(std::move(raw));
  const std::size_t normal = smoothed->hangover_frames();
  // The longer hangover is given as 1650 ms and turned into frames, as the two detectors may use
  // different frame lengths.
  const std::size_t longer = audio_toolkit::vad::frames_for_ms(1650, frame);
  log::info(kAudioManagerTarget, "Initialized {} VAD backend ({} samples/frame)", vad_backend_display_name(backend), frame);

  std::optional<unsigned> selected;
  if (channel) selected = *channel;
  auto recorder = std::make_unique<AudioRecorder>(host_, selected);
  // The callbacks hold the hooks weakly: the recorder does not keep them alive, and a callback
  // that comes after they are gone does nothing.
  std::weak_ptr<RecordingHooks> hooks = hooks_;
  recorder->with_vad(std::move(smoothed), normal, longer)
      .with_level_callback([hooks](std::vector<float> levels) {
        if (auto h = hooks.lock()) h->emit_mic_level(std::move(levels));
      })
      .with_samples_callback([hooks](std::span<const float> samples) {
        if (auto h = hooks.lock()) {
          h->feed_live_stream(samples);
          h->journal_append(samples);
        }
      })
      .with_peak_callback([activity = last_microphone_activity_](float peak) {
        // Captures the shared counter and not the manager, so the callback stays valid whatever
        // the manager's lifetime. A peak of exactly 0 leaves the old time standing.
        if (peak > 0.0f) activity->store(wall_ms());
      })
      .with_signal_callback([hooks](float level) {
        if (auto h = hooks.lock()) h->note_signal(level);
      })
      .with_silence_notifier([hooks](std::uint64_t take_id) {
        if (auto h = hooks.lock()) h->notify_silence(take_id);
      });
  return recorder;
}

// Builds the recorder only when there is none. It survives stream closes, so a changed detector or
// channel reaches an existing recorder through update_vad_backend and update_selected_channel, not
// through here.
Status AudioRecordingManager::create_recorder() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) return {};
  auto s = settings_.get();
  auto r = build_recorder(s.vad_backend, s.selected_channel);
  if (!r) return fail(r.error());
  recorder_ = std::move(*r);
  return {};
}

void AudioRecordingManager::clear_device_cache() {
  std::lock_guard lock(device_cache_mutex_);
  device_cache_.reset();
}

// Finds the input device by name: the closed-lid microphone when one is set and the lid is closed,
// else the selected one. An empty result makes open_on pass no device. Only a missing selected
// microphone is reported as a missing preference; a missing closed-lid one falls back without that
// report.
ResolvedDevice AudioRecordingManager::resolve_device(const settings::AppSettings& s) {
  std::string name;
  bool from_preference = true;
  if (s.clamshell_microphone) {
    const auto t0 = Steady::now();
    auto lid = hooks_->lid_closed();
    const bool closed = lid && *lid;
    log::debug(kAudioManagerTarget, "device resolve: clamshell_check={} (clamshell={})", duration_text(Steady::now() - t0), closed);
    if (closed) {
      name = *s.clamshell_microphone;
      from_preference = false;
    }
  }
  if (from_preference) {
    if (!s.selected_microphone) {
      log::debug(kAudioManagerTarget, "device resolve: no mic configured -> system default");
      return {};
    }
    name = *s.selected_microphone;
  }
  {
    std::lock_guard lock(device_cache_mutex_);
    // The cache holds one device and is matched by name, so moving between the closed-lid and the
    // selected microphone misses and lists the devices again.
    if (device_cache_ && device_cache_->name == name) {
      log::debug(kAudioManagerTarget, "device resolve: cache hit for '{}'", name);
      return ResolvedDevice{device_cache_, std::nullopt};
    }
  }
  const auto t0 = Steady::now();
  std::optional<CachedDevice> found;
  auto list = audio_toolkit::audio::list_input_devices(*host_);
  if (!list) {
    log::debug(kAudioManagerTarget, "Failed to list devices, using default: {}", list.error());
  } else {
    for (const auto& row : *list) {
      // With two devices of the same name, the first one listed wins.
      if (row.name == name) {
        found = CachedDevice{name, row.device, row.is_default};
        break;
      }
    }
  }
  log::debug(kAudioManagerTarget, "device resolve: enumerate={} (found={})", duration_text(Steady::now() - t0), found.has_value());
  if (found) {
    std::lock_guard lock(device_cache_mutex_);
    device_cache_ = found;
    return ResolvedDevice{found, std::nullopt};
  }
  ResolvedDevice out;
  if (from_preference) out.missing_preference = name;
  return out;
}

// The caller holds the recorder lock and has made sure that a recorder exists.
std::expected<void, audio_toolkit::audio::OpenError> AudioRecordingManager::open_on(const ResolvedDevice& resolved) {
  std::optional<platform::DeviceHandle> device;
  if (resolved.device) device = resolved.device->device;
  return recorder_->open(device);
}

// The host's answer is dropped, so a take goes on even when the output cannot be muted.
void AudioRecordingManager::set_system_output_muted(bool muted) { (void)host_->set_default_output_muted(muted); }

void AudioRecordingManager::unmute_held() {
  // An output found muted before the take stays muted: prev_muted false unmutes, prev_muted true
  // changes nothing.
  if (mute_.prev_muted != true) set_system_output_muted(false);
  mute_.applied = false;
  if (options_.mute_mark) {
    std::error_code ec;
    std::filesystem::remove(*options_.mute_mark, ec);
  }
}

// Called with the open lock held; it takes the mute lock itself, so a caller must not hold that
// one already.
void AudioRecordingManager::restore_mute_locked() {
  std::lock_guard lock(mute_mutex_);
  if (mute_.applied) unmute_held();
}

void AudioRecordingManager::unmute_after_crash() {
  if (!options_.mute_mark) return;
  std::error_code ec;
  if (!std::filesystem::exists(*options_.mute_mark, ec)) return;
  if (auto st = host_->set_default_output_muted(false); !st) {
    log::warn(kAudioManagerTarget, "The output muted during the last run's take could not be unmuted: {}", st.error());
    // The mark stays in place after a failure, so the next start tries again.
    return;
  }
  log::info(kAudioManagerTarget, "Unmuted the output that the last run left muted during a take");
  std::filesystem::remove(*options_.mute_mark, ec);
}

Status AudioRecordingManager::start_microphone_stream() {
  std::lock_guard lock(open_mutex_);
  return start_stream_locked();
}

// Needs the open lock held by the caller. It returns at once for a healthy open stream, reopens a
// lost one, and sets is_open_ only after the recorder has opened, so a failed first open leaves
// the stream marked closed.
Status AudioRecordingManager::start_stream_locked() {
  if (is_open_) {
    bool lost = false;
    {
      std::lock_guard r(recorder_mutex_);
      lost = recorder_ && recorder_->is_stream_lost();
    }
    if (!lost) {
      log::trace(kAudioManagerTarget, "Microphone stream already active");
      return {};
    }
    log::warn(kAudioManagerTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    restore_mute_locked();
    {
      std::lock_guard r(recorder_mutex_);
      // The recorder object is kept and only closed, so the reopening below reuses it with its
      // detector.
      recorder_->close();
      std::lock_guard c(capturing_mutex_);
      capturing_ = false;
    }
    is_open_ = false;
    // The cached handle may belong to the device that just vanished; without this the reopening
    // would take it from the cache again.
    clear_device_cache();
  }
  const auto t0 = Steady::now();
  restore_mute_locked();
  auto s = settings_.get();
  auto resolved = resolve_device(s);
  const auto t_resolve = Steady::now() - t0;
  const auto t1 = Steady::now();
  // Must come before the recorder lock is taken below: create_recorder takes the same lock, and a
  // std::mutex cannot be locked twice by one thread.
  if (auto st = create_recorder(); !st) return st;
  const auto t_vad = Steady::now() - t1;
  const auto t2 = Steady::now();
  {
    std::lock_guard r(recorder_mutex_);
    auto opened = open_on(resolved);
    if (!opened) {
      log::warn(kAudioManagerTarget, "Recorder open failed ({}); re-resolving device and retrying once", opened.error().message);
      // A cached handle can be stale after a device was unplugged and plugged in again. Dropping
      // it forces a fresh listing, and the second attempt may then use another handle or the
      // default device. A second failure is final.
      clear_device_cache();
      resolved = resolve_device(s);
      opened = open_on(resolved);
      if (!opened) return fail("Failed to open recorder: " + opened.error().message);
    }
    std::optional<std::string> name;
    if (resolved.device) {
      if (auto n = host_->device_name(resolved.device->device)) name = *n;
    }
    std::lock_guard m(recording_microphone_mutex_);
    // Stays none when no device was resolved or its name could not be read, so none does not mean
    // that the stream is closed.
    recording_microphone_ = name;
  }
  log::debug(kAudioManagerTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", duration_text(t_resolve),
             duration_text(t_vad), duration_text(Steady::now() - t2));
  is_open_ = true;
  if (resolved.missing_preference && s.selected_microphone == resolved.missing_preference) {
    auto now = settings_.get();
    // Settings are read again because the person may have picked another microphone while the
    // stream was opening; the warning would then name a choice that no longer holds. The
    // preference itself is never changed here.
    if (now.selected_microphone == resolved.missing_preference) {
      log::warn(kAudioManagerTarget,
                "'{}' is not among the input devices right now; recording through the system default and keeping it "
                "as the preference",
                *resolved.missing_preference);
    }
  }
  const auto total = Steady::now() - t0;
  log::info(kAudioManagerTarget, "Microphone stream initialized in {}", duration_text(total));
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
  // 300 ms passes quietly, 301 ms warns.
  if (total_ms > 300) {
    log::warn(kAudioManagerTarget, "mic slow to open: {} ms (device_resolve={} vad_ensure={})", total_ms, duration_text(t_resolve),
              duration_text(t_vad));
  }
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard lock(open_mutex_);
  stop_stream_locked();
}

// Needs the open lock held by the caller and does nothing on a closed stream. The output is
// unmuted first, then a running capture is stopped with its samples dropped, and only then is the
// recorder closed.
void AudioRecordingManager::stop_stream_locked() {
  if (!is_open_) return;
  restore_mute_locked();
  {
    std::lock_guard r(recorder_mutex_);
    if (recorder_) {
      std::lock_guard c(capturing_mutex_);
      if (capturing_) {
        (void)recorder_->stop();
        capturing_ = false;
      }
    }
    if (recorder_) recorder_->close();
  }
  is_open_ = false;
  {
    std::lock_guard m(recording_microphone_mutex_);
    recording_microphone_.reset();
  }
  log::debug(kAudioManagerTarget, "Microphone stream stopped");
}

void AudioRecordingManager::schedule_idle_close() {
  // The closing task keeps the new value and acts only if it is still current. If this call makes
  // it 6 and a take then starts, the counter becomes 7 and the task returns without closing.
  const std::uint64_t generation = stream_generation_->fetch_add(1) + 1;
  // Held weakly so that a pending close does not keep the manager alive for the whole delay.
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  const auto delay = options_.idle_close_after;
  scheduler_.run_after(delay, [weak, generation, delay] {
    auto self = weak.lock();
    if (!self) return;
    // The state lock is held through the check and the close, so a take cannot start in between
    // and lose its stream.
    std::lock_guard lock(self->state_mutex_);
    if (self->stream_generation_->load() != generation) return;
    if (!std::holds_alternative<RecordingIdle>(self->state_)) return;
    log::info(kAudioManagerTarget, "Closing idle microphone stream after {}",
              fmt::format("{}s", std::chrono::duration<double>(delay).count()));
    self->stop_microphone_stream();
  });
}

// Opens the stream if needed and starts the recorder, all under the state lock. The state becomes
// active only after the recorder has started, so the earlier failure returns leave it idle and a
// new attempt is possible.
Result<audio_toolkit::audio::AckReceiver> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                                     std::uint8_t vad_mode) {
  std::lock_guard lock(state_mutex_);
  if (!std::holds_alternative<RecordingIdle>(state_)) return fail("Already recording");
  // Raised before opening so that an idle close still pending from the previous take cannot close
  // the stream under this one.
  stream_generation_->fetch_add(1);
  if (auto st = start_microphone_stream(); !st) {
    log::error(kAudioManagerTarget, "Failed to open microphone stream: {}", st.error());
    return fail(st.error());
  }
  audio_toolkit::audio::AckReceiver ack;
  std::uint64_t take_id = 0;
  {
    std::lock_guard r(recorder_mutex_);
    if (!recorder_) return fail("Recorder not available");
    std::uint32_t silence = settings_.get().silence_stop_ms;
    // 0 is passed on as 0; other values are brought into 500 to 30000, so 200 becomes 500 and
    // 60000 becomes 30000.
    if (silence != 0) silence = std::clamp<std::uint32_t>(silence, 500, 30000);
    take_id = next_take_id_++;
    auto started = recorder_->start(take_id, silence, vad_mode);
    if (!started) return fail("Failed to start recorder: " + started.error());
    ack = std::move(*started);
    // Published only after a successful start. A failed start uses up its id, so ids can have gaps
    // but are not reused.
    current_take_id_->store(take_id, std::memory_order_release);
    recording_epoch_->fetch_add(1);
    std::lock_guard c(capturing_mutex_);
    capturing_ = true;
  }
  state_ = RecordingActive{binding_id};
  is_recording_->store(true, std::memory_order_release);
  log::debug(kAudioManagerTarget, "Recording requested for binding {}", binding_id);
  return ack;
}

// Called under the state lock at the end of a take. In always-on mode the stream stays open;
// otherwise it closes now or, with lazy closing, after the idle delay.
void AudioRecordingManager::close_after_take() {
  if (mode() != MicrophoneMode::OnDemand) return;
  if (settings_.get().lazy_stream_close) {
    schedule_idle_close();
  } else {
    stop_microphone_stream();
  }
}

// Ends the take in three steps: mark it stopping, stop the recorder, go back to idle.
// `cancel_seen` is the cancel generation the caller read earlier; a different value now means a
// cancel came in between. If the recorder fails to stop, the caller gets an empty take, not none.
std::optional<audio_toolkit::audio::TakeAudio> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                                      std::uint64_t cancel_seen) {
  // Raised before waiting for a lock, so a pending apply_mute that carries the older epoch gives
  // up.
  recording_epoch_->fetch_add(1);
  {
    std::lock_guard lock(state_mutex_);
    auto* active = std::get_if<RecordingActive>(&state_);
    if (!active || active->binding_id != binding_id) return std::nullopt;
    // The state lock is released after this, which lets cancel_recording run during the waits
    // below. The stopping state meanwhile refuses new takes and a second stop, and is_recording
    // stays true.
    state_ = RecordingStopping{};
    is_recording_->store(true, std::memory_order_release);
  }
  const std::uint64_t extra = settings_.get().extra_recording_buffer_ms;
  if (extra > 0) {
    log::debug(kAudioManagerTarget, "Extra recording buffer: sleeping {}ms before stopping", extra);
    const auto until = Steady::now() + std::chrono::milliseconds(extra);
    while (Steady::now() < until) {
      if (cancel_generation_->load() != cancel_seen) {
        log::debug(kAudioManagerTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      // Sleeps in short slices to notice a cancel within about 25 ms; an extra buffer of 60 ms is
      // slept as roughly 25, 25 and 10.
      std::this_thread::sleep_for(std::min<Steady::duration>(std::chrono::milliseconds(25), until - Steady::now()));
    }
  }
  audio_toolkit::audio::TakeAudio take;
  {
    std::lock_guard r(recorder_mutex_);
    if (!recorder_) {
      log::error(kAudioManagerTarget, "Recorder not available");
    } else if (auto got = recorder_->stop(); !got) {
      log::error(kAudioManagerTarget, "stop() failed: {}", got.error());
    } else {
      take = std::move(*got);
    }
    std::lock_guard c(capturing_mutex_);
    capturing_ = false;
  }
  {
    std::lock_guard lock(state_mutex_);
    state_ = RecordingIdle{};
    is_recording_->store(false, std::memory_order_release);
    // Still under the state lock, so a new take waits until the stream is closed or its idle close
    // is scheduled.
    close_after_take();
  }
  // Checked after the recorder stop, so a cancel during the extra buffer or during the stop itself
  // is caught here.
  if (cancel_generation_->load() != cancel_seen) {
    log::debug(kAudioManagerTarget, "Recording stop cancelled; discarding captured samples");
    take.cancelled = true;
    return take;
  }
  // Empty takes are left empty, so silence is not made up where nothing was recorded.
  if (!take.samples.empty() && take.samples.size() < kShortTake) take.samples.resize(kPaddedTake, 0.0f);
  return take;
}

// Stops an active take itself. For a take already stopping, the raised cancel generation does the
// work: stop_recording sees it and marks its result cancelled. The answer is whether a take was
// recording or stopping on entry.
bool AudioRecordingManager::cancel_recording() {
  const bool was_active = is_recording_->load(std::memory_order_acquire);
  recording_epoch_->fetch_add(1);
  // Raised before the state lock is requested, so stop_recording can see the cancel even while
  // this call still waits for that lock.
  cancel_generation_->fetch_add(1);
  std::lock_guard lock(state_mutex_);
  if (std::holds_alternative<RecordingActive>(state_)) {
    state_ = RecordingCancelling{};
    is_recording_->store(false, std::memory_order_release);
    std::vector<float> samples;
    {
      std::lock_guard r(recorder_mutex_);
      if (recorder_) {
        if (auto got = recorder_->stop()) samples = std::move(got->samples);
      }
      std::lock_guard c(capturing_mutex_);
      capturing_ = false;
    }
    {
      // A cancelled take unmutes too, also in always-on mode where the stream stays open.
      std::lock_guard open(open_mutex_);
      restore_mute_locked();
    }
    if (samples.size() < kKeepCancelledMin) {
      hooks_->journal_finish_current();
    } else {
      // The journal entry is taken out now, before another take can start, and handed to the
      // saving task with the samples. The task holds the hooks by shared pointer and does not need
      // the manager.
      auto entry = hooks_->journal_take_current();
      scheduler_.spawn([hooks = hooks_, samples = std::move(samples), entry]() mutable {
        hooks->keep_cancelled_take(std::move(samples), entry);
      });
    }
    close_after_take();
    state_ = RecordingIdle{};
  } else if (std::holds_alternative<RecordingStopping>(state_)) {
    log::debug(kAudioManagerTarget, "Cancellation requested while recording is stopping");
  }
  return was_active;
}

// `epoch` is the recording epoch the caller read for its take; start, stop and cancel raise it, so
// a late call for an ended take does nothing. The first test avoids the locks, the second one
// decides.
void AudioRecordingManager::apply_mute(std::uint64_t epoch) {
  if (recording_epoch_->load() != epoch) return;
  if (!settings_.get().mute_while_recording) return;
  std::lock_guard open(open_mutex_);
  std::lock_guard lock(mute_mutex_);
  // Checked again under the locks: a stop that began meanwhile must not be followed by a mute.
  if (recording_epoch_->load() != epoch) return;
  // A second mute would read our own mute as the earlier state, and the output would then stay
  // muted after the take.
  if (mute_.applied || !is_open_) return;
  auto prev = host_->default_output_muted();
  if (!prev) {
    mute_.prev_muted.reset();
    log::debug(kAudioManagerTarget, "Mute skipped: the output's mute state could not be read ({})", prev.error());
    return;
  }
  mute_.prev_muted = *prev;
  // An output that was muted before stays muted whatever happens, so only our own mute is marked.
  if (options_.mute_mark && !*prev) {
    // Written before muting: a crash in between leaves only a mark, and the next start unmutes an
    // output that was not muted. In the other order, the crash could leave a muted output without
    // a mark.
    if (auto st = write_file_atomic(*options_.mute_mark, "muted\n"); !st)
      log::warn(kAudioManagerTarget, "The mute mark could not be written: {}", st.error());
  }
  set_system_output_muted(true);
  mute_.applied = true;
  log::debug(kAudioManagerTarget, "Mute applied (prev_muted={})", option_text(mute_.prev_muted));
}

// Does nothing when the mute was already undone, as closing the stream or cancelling the take
// does, so it can be called after either.
void AudioRecordingManager::remove_mute() {
  std::lock_guard lock(mute_mutex_);
  if (!mute_.applied) return;
  unmute_held();
  log::debug(kAudioManagerTarget, "Mute removed (restored prev_muted={})", option_text(mute_.prev_muted));
}

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

bool AudioRecordingManager::is_open() const {
  std::lock_guard lock(open_mutex_);
  return is_open_;
}

// Opens or closes the stream to suit the new mode and stores the mode last. If always-on cannot
// open the stream, the old mode stays in force.
Status AudioRecordingManager::update_mode(MicrophoneMode next) {
  const MicrophoneMode current = mode();
  if (current == MicrophoneMode::OnDemand && next == MicrophoneMode::AlwaysOn) {
    // Stops a pending idle close from closing the stream that always-on mode is to keep open.
    stream_generation_->fetch_add(1);
    if (auto st = start_microphone_stream(); !st) return st;
  } else if (current == MicrophoneMode::AlwaysOn && next == MicrophoneMode::OnDemand) {
    std::lock_guard lock(state_mutex_);
    // During a take the stream is left alone; with the new mode stored, close_after_take closes it
    // when the take ends.
    if (std::holds_alternative<RecordingIdle>(state_)) {
      stream_generation_->fetch_add(1);
      stop_microphone_stream();
    }
  }
  std::lock_guard lock(mode_mutex_);
  mode_ = next;
  return {};
}

// Takes no device: reopening reads the settings, so the new choice must be stored before this
// call. With the stream closed, only the cache is cleared and the next open finds the new device.
Status AudioRecordingManager::update_selected_device() {
  clear_device_cache();
  std::lock_guard lock(open_mutex_);
  if (!is_open_) return {};
  stream_generation_->fetch_add(1);
  stop_stream_locked();
  // Stop and start share one hold of the open lock, so no other thread sees or uses the closed
  // stream in between.
  return start_stream_locked();
}

Status AudioRecordingManager::update_selected_channel(std::optional<std::uint16_t> channel) {
  std::lock_guard lock(state_mutex_);
  if (!std::holds_alternative<RecordingIdle>(state_)) return fail("Cannot change the input channel while recording");
  // The stored channel is the way back if reopening fails, so it must still be the old one when
  // this is called.
  const auto stored = settings_.get().selected_channel;
  const bool was_open = is_open();
  if (was_open) {
    stream_generation_->fetch_add(1);
    stop_microphone_stream();
  }
  auto to_unsigned = [](std::optional<std::uint16_t> c) -> std::optional<unsigned> {
    if (c) return *c;
    return std::nullopt;
  };
  {
    std::lock_guard r(recorder_mutex_);
    // Set while the stream is closed. Without a recorder there is nothing to set; create_recorder
    // later takes the channel from the settings.
    if (recorder_) recorder_->set_selected_channel(to_unsigned(channel));
  }
  if (was_open) {
    if (auto st = start_microphone_stream(); !st) {
      std::lock_guard r(recorder_mutex_);
      if (recorder_) recorder_->set_selected_channel(to_unsigned(stored));
      return st;
    }
  }
  return {};
}

// Swaps in a recorder with the other detector and returns to the old one if the stream will not
// reopen. The new recorder is built first, so a missing model file leaves the running stream
// untouched.
Status AudioRecordingManager::update_vad_backend(settings::VadBackend backend) {
  std::lock_guard lock(state_mutex_);
  if (!std::holds_alternative<RecordingIdle>(state_)) return fail("Cannot change the VAD backend while recording");
  auto s = settings_.get();
  auto fresh = build_recorder(backend, s.selected_channel);
  if (!fresh) return fail(fresh.error());
  const bool was_open = is_open();
  stream_generation_->fetch_add(1);
  if (was_open) stop_microphone_stream();
  std::unique_ptr<AudioRecorder> old;
  {
    std::lock_guard r(recorder_mutex_);
    // The old recorder is kept until the new one has opened. The swap holds because
    // create_recorder does not replace an existing recorder, whatever backend the settings still
    // name.
    old = std::exchange(recorder_, std::move(*fresh));
  }
  if (!was_open) {
    log::info(kAudioManagerTarget, "VAD backend changed to {}", vad_backend_display_name(backend));
    return {};
  }
  auto reopened = start_microphone_stream();
  if (reopened) {
    log::info(kAudioManagerTarget, "VAD backend changed to {}", vad_backend_display_name(backend));
    return {};
  }
  {
    std::lock_guard r(recorder_mutex_);
    recorder_->close();
    recorder_ = std::move(old);
  }
  if (auto again = start_microphone_stream(); !again) {
    log::error(kAudioManagerTarget, "Failed to restore microphone stream after VAD backend change failed: {}", again.error());
  }
  // Reports the new detector's failure even when the old stream came back, so the caller knows
  // that the change did not take effect.
  return fail(fmt::format("Failed to reopen microphone with {} VAD: {}", vad_backend_display_name(backend),
                          reopened.error()));
}

std::optional<std::string> AudioRecordingManager::recording_microphone() const {
  std::lock_guard lock(recording_microphone_mutex_);
  return recording_microphone_;
}

// Without a recorder the answer is false: a stream that was never opened does not count as lost.
bool AudioRecordingManager::is_stream_dead() {
  std::lock_guard lock(recorder_mutex_);
  return recorder_ && recorder_->is_stream_lost();
}

}  // namespace vorsaline::managers
