#pragma once
// The recording overlay: the card that tells what the take is doing, and its details strip. The
// core sizes, places, shows and hides the two panels and sends the page its events; the page draws.
// Sessions: every show starts a new one; a hide (300 ms later) or a notice's timer does its work
// only while no newer show came in, so a take that starts right after a hide keeps the card up and
// a newer notice replaces an older one.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/overlay/host.h"
#include "src/overlay/placement.h"
#include "src/overlay/state.h"
#include "src/overlay/watchers.h"

namespace vorsaline::overlay {

using namespace std::chrono_literals;

// The notices the program raises and how long each stays up.
struct NoticeCode {
  std::string_view code;
  std::chrono::milliseconds duration;
};
inline constexpr std::array<NoticeCode, 25> kNoticeCodes{{
    {"not_pasted", 5s},           {"nowhere_to_paste", 5s},      {"copied", 5s},
    {"interrupted", 9s},          {"interrupted_empty", 9s},     {"interrupted_empty_quit", 9s},
    {"mic_silent", 9s},           {"no_speech", 5s},             {"mic_slow", 5s},
    {"cancelled_kept", 8s},       {"cancelled_kept_words", 8s},  {"formatting_not_set_up", 5s},
    {"formatting_failed", 5s},    {"taken_back", 5s},            {"nothing_taken_back", 5s},
    {"switched_to", 5s},          {"back_to_default", 5s},       {"no_other_model", 5s},
    {"stamp_auto_next", 5s},      {"stamp_skip_next", 5s},       {"stamp_force_next", 5s},
    {"command_answer", 8s},       {"command_done", 5s},          {"command_failed", 5s},
    {"learned_word", 5s},
}};
// The reliable-paste watcher's "nowhere_to_paste" stays longer than the paste rescue's.
inline constexpr std::chrono::milliseconds kWatcherNowhereToPaste{6750};
// A code's duration; none for a code the program does not raise.
std::optional<std::chrono::milliseconds> notice_duration(std::string_view code);

inline constexpr double kCardWidth = 620, kCardHeight = 64;
inline constexpr double kNoticeWidth = 440;
// The live words need room under the card's row: the page gives them up to 64 px and keeps 76 px
// of the window for the row and the margins.
inline constexpr double kStreamingHeight = 140;

class Overlay {
 public:
  Overlay() = default;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Gives the overlay its desktop; before this every step does nothing. Main thread.
  void connect(OverlayHost host);
  OverlayState& state() { return state_; }
  // Mirrors the overlay style: off, no notice, level or signal reaches the page.
  void set_enabled(bool enabled) { state_.enabled = enabled; }
  bool enabled() const { return state_.enabled; }
  // The panels exist (a display was found at start-up).
  bool available() const { return card_.load(); }

  // Creates both panels, hidden, where a first placement puts the card; none without a display.
  // Main thread.
  void create_overlay_panels();
  // Shows the card in a state ("recording", "transcribing", "processing", "notice"). Main thread.
  void show_overlay_in_state(std::string_view state);
  // Hides the card 300 ms from now unless a newer show comes first. Any thread.
  void hide_overlay();
  // Puts up a notice for `duration`; true once it is on its way to the card. Any thread.
  bool show_notice(std::string_view code, std::optional<std::string> text, std::chrono::milliseconds duration);
  // Takes the card away, but only while it still shows the last notice. Any thread.
  void take_notice_down();
  // The microphone's level bands, at most one event per 33 ms. The audio worker's thread.
  void emit_mic_level(const std::vector<float>& bands);
  // When the latest level report came, in monotonic milliseconds (0: none yet).
  std::uint64_t last_level_at_ms() const { return state_.last_level_at_ms.load(); }
  // The signal jobs: to the card, then the details strip. Main thread.
  void emit_cancel_armed(const std::string& chord);
  void emit_recording_ready();
  void emit_hands_free();
  // Re-places the card after the overlay settings changed; posts the work to the main thread.
  void reposition_on_main_thread();
  // The mouse and focus watchers, and the page's card commands they serve.
  Watchers& watchers() { return watchers_; }

 private:
  std::shared_ptr<const OverlayHost> host() const { return host_.load(); }
  void notice_on_main_thread(const OverlayHost& host, std::string code, std::optional<std::string> text,
                             std::chrono::milliseconds duration);
  void finish_hide(std::shared_ptr<const OverlayHost> host, std::uint64_t session);
  void hide_details(const OverlayHost& host);
  void emit_signal(std::string_view event, const Json& payload);
  void reposition(const OverlayHost& host);
  // The follow step: the card goes beside the text the focus moved to, unless the person holds or
  // moved it.
  void reposition_overlay(const OverlayHost& host, const PlacementRequest& request);
  void place_details_strip(const OverlayHost& host, Placement& placement);
  OverlayPlacement place_for_state(const OverlayHost& host, Placement& placement, std::string_view state,
                                   double width, double height);

  OverlayState state_;
  std::atomic<std::shared_ptr<const OverlayHost>> host_;
  std::atomic<bool> card_{false};
  std::atomic<bool> details_{false};
  Watchers watchers_{state_, [this] { return host(); },
                     [this](const OverlayHost& h, const PlacementRequest& r) { reposition_overlay(h, r); }};
};

}  // namespace vorsaline::overlay
