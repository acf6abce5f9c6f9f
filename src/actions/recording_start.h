#pragma once
// One short thread per take that gives the feedback belonging to the moment the microphone is
// really live: the deferred tray and overlay of a chord of modifiers only (held back 150 ms, so a
// modifier that turns into another shortcut shows nothing), `recording-ready`, the start sound and
// the mute of the system output. Before each step it checks that its take is still the current one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "src/audio_toolkit/audio/recorder.h"
#include "src/base/clock.h"
#include "src/settings/choices.h"

namespace vorsaline::managers {
class AudioRecordingManager;
}

namespace vorsaline::actions {

class DictationHost;

// Shared between the take's start and its recording-start thread.
struct RecordingReadiness {
  enum class Status { Pending = 0, Started = 1, Failed = 2 };
  std::mutex mutex;
  Status status = Status::Pending;
  std::uint64_t generation = 0;  // the stop counter right after the take began, when Started
};

// Sent once by the start when the recorder accepted the take; dropped unsent when it did not.
struct RecordingHandover {
  audio_toolkit::audio::AckReceiver ready;
  std::uint64_t generation = 0;
};
using HandoverSender = audio_toolkit::audio::OneShotSender<RecordingHandover>;
using HandoverReceiver = audio_toolkit::audio::OneShotReceiver<RecordingHandover>;

inline constexpr std::chrono::milliseconds kModifierFeedbackDelay{150};

struct RecordingStartArgs {
  std::shared_ptr<managers::AudioRecordingManager> recording_manager;
  std::shared_ptr<RecordingReadiness> readiness;
  HandoverReceiver handover;
  bool modifier_only = false;
  Clock::Monotonic t0{};
  std::uint64_t chord_counter = 0;
  bool stream_requested = false;
  settings::OverlayStyle overlay_style = settings::OverlayStyle::none;
};

// The thread's body.
void recording_start_thread(DictationHost& app, RecordingStartArgs args);

}  // namespace vorsaline::actions
