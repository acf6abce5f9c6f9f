#pragma once
// The start and the stop of a dictation take. The coordinator calls both on its own thread and
// waits for them, so each is ordered and quick: the start kicks off the model load, opens the
// microphone and the take's journal entry; the stop hands the take to its transcription task.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorsaline::managers {
class AudioRecordingManager;
}

namespace vorsaline::actions {

class DictationHost;

// Shows the overlay in a state ("recording", "streaming", "transcribing", "processing") unless the
// overlay style is none; the change runs on the main thread.
void show_overlay(DictationHost& app, std::string_view state);
// Hides the overlay, then sets the tray to idle: how every end of a take leaves the shell.
void hide_and_go_idle(DictationHost& app);
// Thread body: builds the recorder and its voice detector ahead of the take when none exists.
void preload_vad(std::shared_ptr<managers::AudioRecordingManager> recording_manager);

// The `error_type` of `recording-error`: "microphone_permission_denied", "no_input_device" or
// "unknown".
std::string classify_recording_error(std::string_view error);

void transcribe_start(DictationHost& app, std::string_view binding_id, std::string_view shortcut);
void transcribe_stop(DictationHost& app, std::string_view binding_id, std::string_view shortcut, bool post_process,
                     bool command);

// A duration as log lines print it: "1.234s".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace vorsaline::actions
