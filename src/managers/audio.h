#pragma once
// The recording manager: the one owner of the microphone. It chooses the device (configured,
// closed-lid or default), opens and closes the stream by microphone mode, starts, stops and
// cancels takes, keeps the take flags other components read, and mutes the default output while
// a take records when asked to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_host.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/settings/app_settings.h"

namespace vorsaline::managers {

// Reading and changing the settings record (the process store in the program, a record in memory
// in tests).
struct SettingsAccess {
  std::function<settings::AppSettings()> get;
  std::function<Status(const std::function<void(settings::AppSettings&)>&)> update;
  static SettingsAccess process();
};

// What the manager calls in the dictation flow, the transcription service and the shell. Every
// hook is called on the thread named; none may call back into the manager.
class RecordingHooks {
 public:
  virtual ~RecordingHooks() = default;
  // A path inside the application's resource folder.
  virtual Result<std::filesystem::path> resolve_resource_path(const std::string& relative) = 0;
  // Whether the laptop lid is closed; an error counts as open.
  virtual Result<bool> lid_closed() = 0;
  // Worker thread: the 16 band levels for the overlay, each time the microphone delivered audio.
  virtual void emit_mic_level(std::vector<float> levels) = 0;
  // Worker thread: every frame's level, 0 for a frame of exact zeros.
  virtual void note_signal(float level) = 0;
  // Worker thread: the coordinator's silence notice, dropped when no coordinator runs.
  virtual void notify_silence(std::uint64_t take_id) = 0;
  // Worker thread: kept samples, first to the live preview, then to the dictation journal.
  virtual void feed_live_stream(std::span<const float> samples) = 0;
  virtual void journal_append(std::span<const float> samples) = 0;
  // Closes the journal's open entry and waits for its writer.
  virtual void journal_finish_current() = 0;
  // Takes the open entry out (its id), or none.
  virtual std::optional<std::string> journal_take_current() = 0;
  // Runs on a thread of its own: saves a take cancelled while recording.
  virtual void keep_cancelled_take(std::vector<float> samples, std::optional<std::string> journal_entry) = 0;
};

enum class MicrophoneMode { AlwaysOn, OnDemand };

struct RecordingIdle {};
struct RecordingActive {
  std::string binding_id;
};
struct RecordingStopping {};
struct RecordingCancelling {};
// Cancelling holds the take between the cancel's state change and its recorder stop, so a new
// take cannot start in that gap and be stopped by the cancel.
using RecordingState = std::variant<RecordingIdle, RecordingActive, RecordingStopping, RecordingCancelling>;

struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;
};

struct CachedDevice {
  std::string name;
  platform::DeviceHandle device;
  bool is_default = false;
};

struct ResolvedDevice {
  std::optional<CachedDevice> device;           // none: the system default
  std::optional<std::string> missing_preference;  // the configured name that was not found
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  struct Options {
    std::chrono::milliseconds idle_close_after{30000};
    // A file that exists while the program holds the system output muted, so that the next start
    // unmutes an output a crash left muted. None: the mark is not kept.
    std::optional<std::filesystem::path> mute_mark;
  };

  // Opens the stream at once in always-on mode; a failure there is logged and the stream stays
  // closed until the first take, so the program still starts. The idle close and the keeping of
  // a cancelled take run on the scheduler, which outlives the manager.
  static Result<std::shared_ptr<AudioRecordingManager>> create(std::shared_ptr<platform::AudioHost> host,
                                                               std::shared_ptr<RecordingHooks> hooks,
                                                               SettingsAccess settings, Scheduler& scheduler,
                                                               Options options);
  static Result<std::shared_ptr<AudioRecordingManager>> create(std::shared_ptr<platform::AudioHost> host,
                                                               std::shared_ptr<RecordingHooks> hooks,
                                                               SettingsAccess settings, Scheduler& scheduler);
  ~AudioRecordingManager();

  Status start_microphone_stream();
  void stop_microphone_stream();
  Status create_recorder();
  Result<audio_toolkit::audio::AckReceiver> try_start_recording(const std::string& binding_id, std::uint8_t vad_mode);
  // None when this binding is not recording. A take cancelled meanwhile comes back marked
  // `cancelled`, its samples unpadded.
  std::optional<audio_toolkit::audio::TakeAudio> stop_recording(const std::string& binding_id, std::uint64_t cancel_seen);
  bool cancel_recording();
  // The end of a take as the person sees it: a start feedback still pending for it stays silent.
  void advance_stop_counter() { recording_epoch_->fetch_add(1); }
  void apply_mute(std::uint64_t epoch);
  void remove_mute();
  Status update_mode(MicrophoneMode mode);
  Status update_selected_device();
  Status update_selected_channel(std::optional<std::uint16_t> channel);
  Status update_vad_backend(settings::VadBackend backend);
  std::optional<std::string> recording_microphone() const;
  bool is_recording() const { return is_recording_->load(std::memory_order_acquire); }
  bool is_stream_dead();
  void clear_device_cache();
  void schedule_idle_close();
  ResolvedDevice resolve_device(const settings::AppSettings& settings);
  Result<std::unique_ptr<audio_toolkit::audio::AudioRecorder>> build_recorder(settings::VadBackend backend,
                                                                               std::optional<std::uint16_t> channel);

  bool is_open() const;
  MicrophoneMode mode() const;
  std::uint64_t recording_epoch() const { return recording_epoch_->load(); }
  std::uint64_t cancel_generation() const { return cancel_generation_->load(); }
  std::uint64_t current_take_id() const { return current_take_id_->load(std::memory_order_acquire); }
  // The wall-clock time (ms since the Unix epoch) of the last non-silent chunk; 0 before any.
  std::int64_t last_microphone_activity_ms() const { return last_microphone_activity_->load(); }
  platform::AudioHost& host() { return *host_; }

 private:
  AudioRecordingManager(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<RecordingHooks> hooks,
                        SettingsAccess settings, Scheduler& scheduler, Options options);
  Status start_stream_locked();
  void stop_stream_locked();
  void restore_mute_locked();
  void unmute_after_crash();
  // Under the mute lock, with a mute applied.
  void unmute_held();
  void set_system_output_muted(bool muted);
  std::expected<void, audio_toolkit::audio::OpenError> open_on(const ResolvedDevice& resolved);
  void close_after_take();

  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<RecordingHooks> hooks_;
  SettingsAccess settings_;
  Scheduler& scheduler_;
  Options options_;

  std::mutex state_mutex_;
  RecordingState state_ = RecordingIdle{};
  mutable std::mutex mode_mutex_;
  MicrophoneMode mode_ = MicrophoneMode::OnDemand;
  std::mutex recorder_mutex_;
  std::unique_ptr<audio_toolkit::audio::AudioRecorder> recorder_;
  std::uint64_t next_take_id_ = 1;  // under the recorder lock
  mutable std::mutex open_mutex_;
  bool is_open_ = false;
  std::mutex capturing_mutex_;
  bool capturing_ = false;
  std::mutex mute_mutex_;
  MuteState mute_;
  std::mutex device_cache_mutex_;
  std::optional<CachedDevice> device_cache_;
  mutable std::mutex recording_microphone_mutex_;
  std::optional<std::string> recording_microphone_;

  std::shared_ptr<std::atomic<std::uint64_t>> stream_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> is_recording_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> recording_epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> current_take_id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> last_microphone_activity_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

std::string_view vad_backend_display_name(settings::VadBackend backend);

}  // namespace vorsaline::managers
