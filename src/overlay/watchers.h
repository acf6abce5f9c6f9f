#pragma once
// What watches the mouse and the focus while the overlay is on screen, as chains of timers on the
// scheduler (each pass arms the next), at most one chain of each kind:
// - the pointer thread, every 30 ms (8 ms while a drag moves a window) while either window shows:
//   it carries out a drag begun on the card, and lets each window take clicks only while the
//   pointer is over its card, so clicks on the transparent margin reach the window below;
// - the click-away watcher, every 150 ms while the card shows near the text: it tells the page
//   whether the take will only be copied, notices clicks that miss the overlay, and has the card
//   follow the text when the focus moves;
// - the copies repeater, every 150 ms while the card shows elsewhere in one session: the copy verdict.
// The passes only read the pointer, the accessibility tree and the state; window moves, click-
// through switches and follow steps go to the main thread as jobs, posted only on a change.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/placement.h"
#include "src/overlay/host.h"
#include "src/overlay/state.h"

namespace vorsaline::overlay {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPointerPoll = 30ms;
inline constexpr std::chrono::milliseconds kDragPoll = 8ms;
inline constexpr std::chrono::milliseconds kFocusPoll = 150ms;
// Travel of the pointer, in points, before a press on the card becomes a drag.
inline constexpr double kDragThreshold = 3;

// The card's rectangle on the screen: the window's frame moved by the card's place in it; none
// without a placed frame or a reported card.
std::optional<Rect> card_on_screen(const std::optional<WindowFrame>& frame, const std::optional<Rect>& card);
// The point lies on a card of some size (left and top edges inclusive, right and bottom exclusive).
bool on_card(const Rect& card, const platform::PointerPosition& point);
// Whether a window takes the clicks itself (else they pass to the window below): the window
// being dragged always; none while Alt is held; every window whose card is unknown; otherwise
// only while a valid pointer is on its card.
bool takes_clicks(bool dragged, bool alt, const std::optional<Rect>& card_screen,
                  const std::optional<platform::PointerPosition>& pointer);
// An element of this role (as AT-SPI names it) is a control: a click away on it keeps the card.
bool control_role(std::string_view role);

class Watchers {
 public:
  using HostOf = std::function<std::shared_ptr<const OverlayHost>()>;
  // The follow step; main thread.
  using Follow = std::function<void(const OverlayHost&, const PlacementRequest&)>;

  // The state and whatever the callbacks reach must outlive the scheduler's timers.
  Watchers(OverlayState& state, HostOf host, Follow follow)
      : state_(state), host_(std::move(host)), follow_(std::move(follow)) {}

  // Starts the pointer thread unless it runs or neither window shows. Any thread.
  void ensure_pointer_thread();
  // Starts the click-away watcher unless it runs. Any thread.
  void start_click_away_watcher();
  // Keeps `overlay-copies` up to date while the card shows outside near-text mode in this session.
  void start_copies_repeater(std::uint64_t session);

  // The page's commands: where it drew the card in its window, and a press on it that may start a
  // drag. Labels other than the two windows', an unknown pointer, an unplaced window and one
  // without a card are ignored. Any thread.
  void card_rect(std::string_view label, const Rect& rect);
  void drag_begin(std::string_view label);

 private:
  struct PointerRun;
  struct ClickAwayRun;
  struct CopiesRun;

  std::optional<platform::PointerPosition> in_points(const std::optional<platform::PointerPosition>& p) const;
  std::optional<Rect> card_of(std::string_view label) const;
  void pointer_pass(std::shared_ptr<PointerRun> run);
  void leave_pointer_thread();
  void click_away_next(std::shared_ptr<ClickAwayRun> run);
  void click_away_pass(std::shared_ptr<ClickAwayRun> run);
  void leave_click_away_watcher();
  void check_click(const OverlayHost& host, ClickAwayRun& run, FocusedElementFacts& facts);
  bool clicked_on(std::string_view label, const WindowFrame& frame, const platform::PointerPosition& p) const;
  void copies_pass(std::shared_ptr<CopiesRun> run);
  void emit_overlay_copies(const OverlayHost& host, const settings::AppSettings& settings,
                           const std::function<focused_text::PasteTarget()>& target, std::optional<bool>& last);
  void drag_move(const OverlayHost& host, const std::string& label, platform::PointerPosition pointer, double x,
                 double y, const Rect& card);

  OverlayState& state_;
  HostOf host_;
  Follow follow_;
};

}  // namespace vorsaline::overlay
