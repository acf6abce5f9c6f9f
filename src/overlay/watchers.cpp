/*
 * Keeps the overlay in step with the user while it shows, through three polling loops that
 * reschedule themselves on the host's scheduler. The pointer loop moves dragged windows and
 * switches click-through; the click-away loop reads the focus, judges clicks and asks for the card
 * to follow the text; the copies loop reports whether the take will only be copied when the card
 * is not in near-text mode. Window changes are posted to the shell rather than made in a pass.
 * State passes through OverlayState, whose running flags keep the first two loops single, while a
 * session number ends the third.
 */
#include "src/overlay/watchers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "src/base/logging.h"
#include "src/overlay/follow.h"
#include "src/overlay/log_target.h"

namespace vorsaline::overlay {
namespace {

// A click's element is asked for no longer than the focused element is.
constexpr std::chrono::milliseconds kRoleLimit = kFactsLimit;

// The controls a click may land on without dismissing the card's place: menus and their items,
// links, images, buttons of every kind, sliders, tool bars, check boxes, radio buttons, tabs, colour
// choosers, scroll bars, pop-up lists, spin buttons and progress bars.
constexpr std::array<std::string_view, 20> kControlRoles{
    "menu",         "menu bar",      "menu item",     "check menu item", "radio menu item",
    "link",         "image",         "push button",   "toggle button",   "slider",
    "tool bar",     "check box",     "radio button",  "page tab list",   "page tab",
    "color chooser", "scroll bar",   "combo box",     "spin button",     "progress bar",
};

// A label other than the card's is read as the details strip, so callers pass one of the two known
// labels.
bool shown(const OverlayState& state, std::string_view label) {
  return label == kCardLabel ? state.visible.load() : state.details_visible.load();
}

}  // namespace

// Lives as long as one run of the pointer loop, handed from pass to pass; a new run starts empty
// and so sends the click-through state afresh.
struct Watchers::PointerRun {
  // The click-through value last sent for each window.
  std::map<std::string, bool, std::less<>> interactive;
  // The window origin last posted for the current drag, so that a still pointer posts nothing.
  std::optional<std::pair<double, double>> last_move;
};

struct Watchers::ClickAwayRun {
  // The press count already judged; a different count at the next poll means new clicks.
  std::uint64_t presses = 0;
  // The verdict last sent to the page; empty until the first one goes out.
  std::optional<bool> copies;
};

struct Watchers::CopiesRun {
  // The take this loop belongs to; a pass that finds another session number ends the loop.
  std::uint64_t session = 0;
  std::optional<bool> copies;
};

std::optional<Rect> card_on_screen(const std::optional<WindowFrame>& frame, const std::optional<Rect>& card) {
  if (!frame || !frame->placed || !card) return std::nullopt;
  // The page reports the card relative to its window: a window at (100, 50) with a card at (20,
  // 10) puts the card at (120, 60) on screen.
  return Rect{frame->x + card->x, frame->y + card->y, card->width, card->height};
}

bool on_card(const Rect& card, const platform::PointerPosition& p) {
  // A card of zero size means that none is drawn, so it holds no point.
  return card.width > 0 && card.height > 0 && p.x >= card.x && p.x < card.x + card.width && p.y >= card.y &&
         p.y < card.y + card.height;
}

bool takes_clicks(bool dragged, bool alt, const std::optional<Rect>& card_screen,
                  const std::optional<platform::PointerPosition>& pointer) {
  // The order matters: a dragged window keeps the mouse even with alt held, while alt otherwise
  // lets clicks through. With no card position known the whole window takes clicks; with a card
  // but no pointer position, none.
  if (dragged) return true;
  if (alt) return false;
  if (!card_screen) return true;
  if (!pointer) return false;
  return on_card(*card_screen, *pointer);
}

bool control_role(std::string_view role) {
  return std::find(kControlRoles.begin(), kControlRoles.end(), role) != kControlRoles.end();
}

std::optional<platform::PointerPosition> Watchers::in_points(const std::optional<platform::PointerPosition>& p) const {
  if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  // The stored scale is used because the displays may be asked on the main thread only.
  const double s = state_.scale.load();
  return platform::PointerPosition{p->x / s, p->y / s};
}

std::optional<Rect> Watchers::card_of(std::string_view label) const {
  const auto rects = state_.card_rects.get();
  if (!rects) return std::nullopt;
  for (const auto& r : *rects)
    if (r.label == label) return r.rect;
  return std::nullopt;
}

// Without a pointer (Wayland) the windows keep taking clicks: the card's buttons must still work.
void Watchers::ensure_pointer_thread() {
  auto h = host_();
  if (!h || !h->scheduler || !h->placement.pointer) return;
  // With both windows hidden there is nothing to poll for, and the first pass would end at once.
  if (!state_.visible && !state_.details_visible) return;
  // The exchange lets one caller through when several arrive together; if the spawn fails the flag
  // is cleared, so that a later call can try again.
  if (state_.drag_watcher_running.exchange(true)) return;
  if (!h->scheduler->spawn([this, run = std::make_shared<PointerRun>()] { pointer_pass(run); }))
    state_.drag_watcher_running = false;
}

void Watchers::pointer_pass(std::shared_ptr<PointerRun> run) {
  auto h = host_();
  if (!h || (!state_.visible && !state_.details_visible)) return leave_pointer_thread();
  const platform::PointerState now = h->placement.pointer ? h->placement.pointer->state() : platform::PointerState{};
  const auto pointer = in_points(now.position);

  struct Move {
    std::string label;
    platform::PointerPosition pointer;
    double x, y;
    Rect card;
  };
  // Filled inside the drag update and acted on after it, so that logging and posting happen
  // outside the drag's lock.
  std::optional<Move> move;
  std::optional<std::string> dragging, released_after_move;
  state_.drag.update([&](std::optional<Drag>& drag) {
    if (!drag) return;
    if (now.left_button && shown(state_, drag->label)) {
      // A missing position leaves the drag pending; the next pass with a position picks it up.
      if (!pointer) return;
      const double dx = pointer->x - drag->pointer_x, dy = pointer->y - drag->pointer_y;
      // The threshold applies only until the first move, so a dragged window can be brought back
      // close to its start.
      if (!drag->moved && std::hypot(dx, dy) < kDragThreshold) return;
      drag->moved = true;
      dragging = drag->label;
      // Measured from where the drag began, not from the last pass: a window from x 100 whose
      // pointer went from 500 to 530 goes to 130. Clamping in drag_move therefore does not shift
      // the grip.
      const std::pair origin{drag->origin_x + dx, drag->origin_y + dy};
      if (run->last_move != origin) {
        run->last_move = origin;
        move = Move{drag->label, *pointer, origin.first, origin.second, drag->card};
      }
      return;
    }
    // A press released before the threshold is a plain click and does not mark the window as moved
    // by hand.
    if (drag->moved) {
      state_.moved_by_hand.update([&](std::optional<std::vector<std::string>>& labels) {
        if (!labels) labels.emplace();
        if (std::find(labels->begin(), labels->end(), drag->label) == labels->end()) labels->push_back(drag->label);
      });
      released_after_move = drag->label;
    }
    // Also reached when the window was hidden mid-drag. Clearing last_move lets the next drag post
    // a move even if it yields the same origin.
    drag.reset();
    run->last_move.reset();
  });
  if (released_after_move)
    log::info(kTarget, "[overlay] {}, moved by hand: it stays there for this take", *released_after_move);
  if (move)
    (void)h->shell->post([this, h, m = std::move(*move)] { drag_move(*h, m.label, m.pointer, m.x, m.y, m.card); });

  for (std::string_view label : {kCardLabel, kDetailsLabel}) {
    if (!shown(state_, label)) continue;
    const bool interactive =
        takes_clicks(dragging == label, now.alt, card_on_screen(frame_of(state_, label), card_of(label)), pointer);
    // Only a change of value is posted, so a resting pointer costs the shell no calls.
    auto last = run->interactive.find(label);
    if (last != run->interactive.end() && last->second == interactive) continue;
    run->interactive.insert_or_assign(std::string(label), interactive);
    (void)h->shell->post([h, label = std::string(label), ignore = !interactive] {
      // The window may have gone between the posting and this call, so it is looked up again.
      if (h->shell->has_window(label)) (void)h->shell->set_ignores_mouse_events(label, ignore);
    });
  }

  // The dragging label is set only past the threshold, so a press that has not moved keeps the
  // ordinary interval.
  const auto next = dragging ? kDragPoll : kPointerPoll;
  if (!h->scheduler->run_after(next, [this, run] { pointer_pass(run); })) state_.drag_watcher_running = false;
}

// A show that came while this pass was ending started no thread: it saw this one still running.
void Watchers::leave_pointer_thread() {
  state_.drag.reset();
  // The flag must be cleared before visibility is checked: in the other order, a show between the
  // two steps would find the flag set and be left without a loop.
  state_.drag_watcher_running = false;
  if (state_.visible || state_.details_visible) ensure_pointer_thread();
}

void Watchers::drag_move(const OverlayHost& h, const std::string& label, platform::PointerPosition pointer, double x,
                         double y, const Rect& card) {
  Placement placement(state_, h.placement);
  if (auto work = placement.display_work_area_at(pointer.x, pointer.y)) {
    // The limits keep the card, not its window, in the work area: with a work area from 0 to 1920
    // and a card 400 wide at x 20 in its window, the window may go from -20 to 1500.
    const double min_x = work->x - card.x, min_y = work->y - card.y;
    // For a card wider than the work area the upper limit would fall below the lower one, which
    // std::clamp does not allow; this keeps the card's left edge in view.
    const double max_x = std::max(work->x + work->width - card.x - card.width, min_x);
    const double max_y = std::max(work->y + work->height - card.y - card.height, min_y);
    x = std::clamp(x, min_x, max_x);
    y = std::clamp(y, min_y, max_y);
  }
  (void)h.shell->set_position(label, x, y);
  // The stored frame has to follow the window, since the hit tests for later passes and clicks are
  // computed from it.
  const auto frame = frame_of(state_, label);
  if (!frame || !frame->placed) return;
  if (label == kCardLabel) {
    const auto anchor = state_.anchor_point.get();
    // The anchored edge survives the drag, while record_placement works out the anchor point anew
    // from the clamped position.
    placement.record_placement({x, y, anchor ? anchor->edge : Edge::top}, frame->width, frame->height);
  } else {
    state_.details_frame.set(WindowFrame{true, x, y, frame->width, frame->height});
  }
}

void Watchers::start_click_away_watcher() {
  auto h = host_();
  if (!h || !h->scheduler) return;
  if (state_.click_away_watcher_running.exchange(true)) return;
  auto first = [this, h] {
    auto run = std::make_shared<ClickAwayRun>();
    // Presses made before the watch began are taken as seen, so they do not count as clicks away.
    if (h->placement.pointer) run->presses = h->placement.pointer->left_presses();
    click_away_next(run);
  };
  if (!h->scheduler->spawn(std::move(first))) state_.click_away_watcher_running = false;
}

void Watchers::click_away_next(std::shared_ptr<ClickAwayRun> run) {
  auto h = host_();
  // Both conditions are checked before each wait, so leaving near-text mode ends the loop without
  // another look at the focus.
  if (!h || !state_.visible || !state_.near_text_mode) return leave_click_away_watcher();
  if (!h->scheduler->run_after(kFocusPoll, [this, run] { click_away_pass(run); }))
    state_.click_away_watcher_running = false;
}

void Watchers::click_away_pass(std::shared_ptr<ClickAwayRun> run) {
  auto h = host_();
  if (!h || !state_.visible) return leave_click_away_watcher();
  const auto settings = h->settings();
  // The verdict and the facts come from one look: each look costs a round of calls to the
  // application in front.
  FocusLook look = h->focus ? h->focus() : FocusLook{};
  emit_overlay_copies(*h, settings, [&] { return look.paste_target; }, run->copies);
  if (settings.overlay_position != settings::OverlayPosition::near_text) {
    // This must come before leaving: leave_click_away_watcher starts the loop again while
    // near-text mode is still set.
    state_.near_text_mode = false;
    return leave_click_away_watcher();
  }
  FocusedElementFacts facts = overlay::in_points(std::move(look.facts), state_.scale.load());
  // The click result is written into the facts, so this has to run before follow_decision reads
  // them.
  check_click(*h, *run, facts);
  // The decision runs inside the update, so the baseline is read and changed in one step.
  const auto request = state_.follow_baseline.update(
      [&](std::optional<FollowBaseline>& baseline) { return follow_decision(baseline, facts); });
  if (request) (void)h->shell->post([this, h, request = *request] { follow_(*h, request); });
  click_away_next(std::move(run));
}

void Watchers::leave_click_away_watcher() {
  // Cleared before the check for the same reason as in leave_pointer_thread: a show during the
  // ending pass is then picked up here.
  state_.click_away_watcher_running = false;
  if (state_.visible && state_.near_text_mode) start_click_away_watcher();
}

void Watchers::check_click(const OverlayHost& h, ClickAwayRun& run, FocusedElementFacts& facts) {
  if (!h.placement.pointer) return;
  platform::Pointer& pointer = *h.placement.pointer;
  const std::uint64_t presses = pointer.left_presses();
  // Counting presses catches a click that began and ended between two polls, which the button
  // state alone would miss.
  if (presses == run.presses) return;
  // Stored before the hit tests return, so a click on the overlay is not judged again at the next
  // poll.
  run.presses = presses;
  const platform::PointerState now = pointer.state();
  const auto at = in_points(now.position);
  const auto card = state_.card_frame.get();
  if (at && card && card->placed) {
    if (clicked_on(kCardLabel, *card, *at)) return;
    if (auto details = state_.details_frame.get(); details && details->placed && clicked_on(kDetailsLabel, *details, *at))
      return;
  }
  facts.clicked_away = true;
  if (at && h.accessibility) {
    // An application that cannot be told has no element to ask.
    if (const std::int32_t pid = pointer.application_under_pointer(); pid != 0) {
      // The accessibility tree works in screen pixels, so the raw position is passed here, not the
      // one converted to points. It is present because at could be computed from it.
      const auto role = h.accessibility->role_at(pid, now.position->x, now.position->y, kRoleLimit);
      facts.click_on_control = role && control_role(*role);
    }
  }
  log::debug(kTarget, "[overlay] a click away from the overlay{}", facts.click_on_control ? ", on a control: staying" : "");
}

// Without a reported card the whole window counts, edges included.
bool Watchers::clicked_on(std::string_view label, const WindowFrame& frame, const platform::PointerPosition& p) const {
  // A reported card of zero size gives false here; it does not fall back to the whole window.
  if (auto card = card_on_screen(frame, card_of(label))) return on_card(*card, p);
  return p.x >= frame.x && p.x <= frame.x + frame.width && p.y >= frame.y && p.y <= frame.y + frame.height;
}

void Watchers::start_copies_repeater(std::uint64_t session) {
  auto h = host_();
  if (!h || !h->scheduler) return;
  auto run = std::make_shared<CopiesRun>();
  run->session = session;
  (void)h->scheduler->spawn([this, run] { copies_pass(run); });
}

void Watchers::copies_pass(std::shared_ptr<CopiesRun> run) {
  auto h = host_();
  // In near-text mode the click-away loop sends this verdict from its own look, so this loop
  // stops.
  if (!h || !state_.visible || state_.near_text_mode || state_.session.load() != run->session) return;
  emit_overlay_copies(*h, h->settings(), h->paste_target, run->copies);
  (void)h->scheduler->run_after(kFocusPoll, [this, run] { copies_pass(run); });
}

// Nothing in front takes text: the take will only reach the clipboard. A paste method that
// pastes nothing, or leaves it to a script, copies no matter what is in front.
void Watchers::emit_overlay_copies(const OverlayHost& h, const settings::AppSettings& settings,
                                   const std::function<focused_text::PasteTarget()>& target, std::optional<bool>& last) {
  using settings::PasteMethod;
  bool copies = false;
  if (settings.paste_method != PasteMethod::none && settings.paste_method != PasteMethod::external_script && target)
    copies = target().kind == focused_text::PasteTarget::Kind::NotText;
  // An empty last differs from both values, so the first verdict is sent even when it is false.
  if (last == copies) return;
  last = copies;
  h.events->emit_to(kCardLabel, "overlay-copies", Json(copies));
}

void Watchers::card_rect(std::string_view label, const Rect& rect) {
  if (label != kCardLabel && label != kDetailsLabel) return;
  state_.card_rects.update([&](std::optional<std::vector<CardRect>>& rects) {
    if (!rects) rects.emplace();
    auto it = std::find_if(rects->begin(), rects->end(), [&](const CardRect& r) { return r.label == label; });
    // One entry is kept per label, so card_of finds the latest report.
    if (it != rects->end()) it->rect = rect;
    else rects->push_back(CardRect{std::string(label), rect});
  });
  ensure_pointer_thread();
}

void Watchers::drag_begin(std::string_view label) {
  auto h = host_();
  if (!h || !h->placement.pointer) return;
  const auto pointer = in_points(h->placement.pointer->position());
  const auto frame = frame_of(state_, label);
  const auto card = card_of(label);
  // A drag needs all of these as its starting point; without any one of them the request is
  // dropped.
  if (!pointer || !frame || !frame->placed || !card) return;
  // The window's origin and the pointer are taken together here, and pointer_pass measures the
  // whole drag against them.
  state_.drag.set(Drag{std::string(label), pointer->x, pointer->y, frame->x, frame->y, *card, false});
  ensure_pointer_thread();
}

}  // namespace vorsaline::overlay
