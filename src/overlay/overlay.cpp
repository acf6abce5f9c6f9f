/*
 * Drives the card and details windows through the connected host: it sizes, places, shows and
 * hides them and tells the pages through events. Callers on other threads post their window work
 * to the main thread. Each show raises the session number, and delayed work carries the number it
 * was born with and gives up when the two differ. The state shared with the placement code and the
 * watchers holds where the card was, whether it is up and whether it follows the text. Until a
 * host is connected and the card panel exists, shows, hides and notices have no effect.
 */
#include "src/overlay/overlay.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/overlay/log_target.h"

namespace vorsaline::overlay {
namespace {

constexpr auto kHideGrace = 300ms;
// How long after a hide the next state may still take over the old card's place.
constexpr auto kRecentlyHidden = 3s;
// In milliseconds, as a plain integer because it is compared with the stored time stamps.
constexpr std::uint64_t kLevelInterval = 33;

using Steady = std::chrono::steady_clock;

std::string duration_text(Steady::duration d) {
  return fmt::format("{:.2f}ms", std::chrono::duration<double, std::milli>(d).count());
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}s", d.count() / 1000.0); }

Json edge_name(Edge edge) { return Json(edge == Edge::top ? "top" : "bottom"); }

}  // namespace

std::optional<std::chrono::milliseconds> notice_duration(std::string_view code) {
  for (const auto& n : kNoticeCodes)
    if (n.code == code) return n.duration;
  return std::nullopt;
}

// The host is swapped in as one immutable object. A thread that loaded an earlier one keeps it
// alive through its own pointer until it is done.
void Overlay::connect(OverlayHost host) { host_.store(std::make_shared<const OverlayHost>(std::move(host))); }

void Overlay::create_overlay_panels() {
  auto h = host();
  if (!h || !h->shell) return;
  Placement placement(state_, h->placement);
  const auto at = placement.place_near_text(h->settings(), kCardWidth, kCardHeight);
  // Without a display no panel is made and card_ stays false, which later shows, hides and notices
  // check.
  if (at.edge == Edge::none) return;
  auto describe = [&](std::string_view label, std::string title, double width, double height) {
    platform::WindowOptions o;
    o.label = std::string(label);
    o.title = std::move(title);
    o.page = h->page_of ? h->page_of(label) : "/src/overlay/index.html";
    o.width = width;
    o.height = height;
    o.position = std::pair{static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y))};
    o.resizable = false;
    o.visible = false;
    o.panel = true;
    return o;
  };
  // The two panels succeed or fail on their own: without the details panel the card still works,
  // and the strip is left out.
  if (auto st = h->shell->create_window(describe(kCardLabel, "Recording", kCardWidth, kCardHeight)); !st)
    log::error(kTarget, "Failed to create recording overlay panel: {}", st.error());
  else
    card_ = true;
  if (auto st = h->shell->create_window(describe(kDetailsLabel, "Recording details", kDetailsWidth, kDetailsHeight));
      !st)
    log::error(kTarget, "Failed to create recording details panel: {}", st.error());
  else
    details_ = true;
}

OverlayPlacement Overlay::place_for_state(const OverlayHost& h, Placement& placement, std::string_view state,
                                          double width, double height) {
  const auto settings = h.settings();
  // A new recording looks for the text afresh; the other states try to stay where the take was, so
  // the card does not jump when the take ends.
  if (state == "recording") return placement.place_near_text(settings, width, height);
  const auto hidden_at = state_.last_hidden_at.get();
  const bool recently_hidden = hidden_at && h.scheduler->clock().now() - *hidden_at < kRecentlyHidden;
  const auto anchor = state_.anchor_point.get();
  if ((state_.visible || recently_hidden) && anchor) {
    // The probe lies 1 point inside the card's side of the anchor. An anchor exactly on a
    // display's border could otherwise be looked up on the neighbouring display.
    const double probe_y = anchor->edge == Edge::top ? anchor->y + 1 : anchor->y - 1;
    if (auto work = placement.display_work_area_at(anchor->x, probe_y)) {
      OverlayPlacement p;
      // Centres the card on the anchor, then keeps it in the work area. With a work area from 0 to
      // 1920, an anchor at 1900 and a width of 620, the centred x is 1590 and the limit 1300, so x
      // becomes 1300. The inner max keeps the upper bound from falling below the lower one when
      // the card is wider than the area, which std::clamp does not allow.
      p.x = std::clamp(anchor->x - width * 0.5, work->x, std::max(work->x + work->width - width, work->x));
      p.y = std::clamp(anchor->edge == Edge::top ? anchor->y : anchor->y - height, work->y,
                       std::max(work->y + work->height - height, work->y));
      p.edge = anchor->edge;
      log::debug(kTarget, "[overlay] '{}' stays where the take was", state);
      state_.near_text_mode = false;
      placement.record_placement(p, width, height);
      return p;
    }
  }
  const auto p = placement.place_near_text(settings, width, height);
  // Cleared after placing, so the show that asked for this place starts no click-away watcher for
  // a state other than recording.
  state_.near_text_mode = false;
  return p;
}

void Overlay::show_overlay_in_state(std::string_view state) {
  auto h = host();
  if (!h || !card_) return;
  const double width = state == "notice" ? kNoticeWidth : kCardWidth;
  const double height = state == "streaming" ? kStreamingHeight : kCardHeight;
  platform::Shell& shell = *h->shell;
  // Raised before any window work, so hides and notice timers still pending from earlier shows
  // find another number and leave this card up.
  state_.session.fetch_add(1);

  auto t = Steady::now();
  (void)shell.set_size(kCardLabel, width, height);
  const auto set_size = Steady::now() - t;

  t = Steady::now();
  // A new take forgets where the person dragged the windows during the last one; the other states
  // keep it.
  if (state == "recording") {
    state_.moved_by_hand.reset();
    state_.drag.reset();
  }
  Placement placement(state_, h->placement);
  const OverlayPlacement placed = place_for_state(*h, placement, state, width, height);
  Steady::duration set_pos{};
  if (placed.edge != Edge::none) {
    h->events->emit("overlay-anchor", edge_name(placed.edge));
    const auto before_move = Steady::now();
    (void)shell.set_position(kCardLabel, placed.x, placed.y);
    set_pos = Steady::now() - before_move;
  }
  // The move is timed inside this span, so it is taken off again and the log does not count it
  // twice.
  const auto pos_calc = Steady::now() - t - set_pos;

  t = Steady::now();
  (void)shell.show(kCardLabel);
  const auto show = Steady::now() - t;
  state_.visible = true;

  if (state_.near_text_mode) {
    if (auto baseline = state_.follow_baseline.get()) {
      const std::string_view how = baseline->request ? request_words(*baseline->request) : "the screen edge";
      const auto front = h->frontmost_class ? h->frontmost_class() : std::nullopt;
      log::info(kTarget, "[overlay] near the text: placed by {} in {}", how, front ? *front : "an unknown app");
    }
    watchers_.start_click_away_watcher();
  } else if (state == "recording") {
    watchers_.start_copies_repeater(state_.session.load());
  }

  const auto settings = h->settings();
  // The strip needs a recording placed near the text, at least one of its two settings on, and a
  // details panel that was created.
  const bool with_details = state == "recording" && state_.near_text_mode &&
                            (settings.overlay_show_microphone || settings.overlay_show_model) && details_;
  // The card's page is told either way, so an earlier answer does not linger when the strip is
  // absent.
  h->events->emit_to(kCardLabel, "overlay-details", Json(with_details));
  if (details_) {
    if (with_details) {
      place_details_strip(*h, placement);
      state_.details_visible = true;
      (void)shell.show(kDetailsLabel);
    } else {
      hide_details(*h);
    }
  }
  watchers_.ensure_pointer_thread();

  log::debug(kTarget, "overlay '{}': set_size={} pos_calc={} set_pos={} show={}", state, duration_text(set_size),
             duration_text(pos_calc), duration_text(set_pos), duration_text(show));
  h->events->emit("show-overlay", Json(std::string(state)));
}

void Overlay::hide_overlay() {
  auto h = host();
  if (!h || !card_) return;
  // Taken now, not when the timer fires: if this reads 7 and a new show makes it 8 during the
  // grace, finish_hide sees the difference and leaves the card alone.
  const std::uint64_t session = state_.session.load();
  // The page hears of the hide at once, while the window itself stays up for the grace period.
  h->events->emit("hide-overlay", Json(nullptr));
  h->scheduler->run_after(kHideGrace, [this, h, session] { finish_hide(h, session); });
}

// The session is compared on the main thread, where the shows run: a show that comes after the
// grace but before the windows go would otherwise be hidden by this older hide.
void Overlay::finish_hide(std::shared_ptr<const OverlayHost> h, std::uint64_t session) {
  auto hide = [this, h, session] {
    if (state_.session.load() != session) {
      log::debug(kTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
      return;
    }
    state_.visible = false;
    // Starts the time in which place_for_state may still use the old anchor.
    state_.last_hidden_at.set(h->scheduler->clock().now());
    (void)h->shell->hide(kCardLabel);
    if (details_) hide_details(*h);
  };
  (void)h->shell->post(std::move(hide));
}

void Overlay::hide_details(const OverlayHost& h) {
  // The exchange lets one caller see true, so a strip that is already down is not hidden again.
  if (state_.details_visible.exchange(false)) (void)h.shell->hide(kDetailsLabel);
  state_.details_frame.reset();
}

// False when the overlay is off, no host is connected, the card panel is missing or the post
// fails. True means the job was posted, not that the notice is already on screen.
bool Overlay::show_notice(std::string_view code, std::optional<std::string> text, std::chrono::milliseconds duration) {
  if (!state_.enabled) return false;
  auto h = host();
  log::info(kTarget, "[overlay] notice '{}' for {}", code, seconds_text(duration));
  if (!h || !card_) return false;
  auto job = [this, h, code = std::string(code), text = std::move(text), duration]() mutable {
    notice_on_main_thread(*h, std::move(code), std::move(text), duration);
  };
  return h->shell->post(std::move(job)).has_value();
}

void Overlay::notice_on_main_thread(const OverlayHost& h, std::string code, std::optional<std::string> text,
                                    std::chrono::milliseconds duration) {
  // The words go out before the code, so the page can have them when the notice arrives.
  if (text) h.events->emit("overlay-notice-text", Json(*text));
  h.events->emit("overlay-notice", Json(code));
  show_overlay_in_state("notice");
  // Read after the show, which raises the number. Read earlier, it would not match when the timer
  // fires, and the notice would stay up.
  const std::uint64_t session = state_.session.load();
  state_.notice_session = session;
  h.scheduler->run_after(duration, [this, session] {
    if (state_.session.load() == session) hide_overlay();
  });
}

void Overlay::take_notice_down() {
  const std::uint64_t notice = state_.notice_session.load();
  // Zero means no notice has been shown yet. Otherwise equal numbers mean that no show has come
  // since the notice.
  if (notice != 0 && notice == state_.session.load()) hide_overlay();
}

void Overlay::emit_mic_level(const std::vector<float>& bands) {
  auto h = host();
  const Clock& clock = h && h->scheduler ? h->scheduler->clock() : system_clock();
  const auto now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count()));
  // Stamped before the checks below, so the time of the latest report stays current even while the
  // overlay is off or the event is held back.
  state_.last_level_at_ms = now;
  if (!state_.enabled || !h) return;
  const std::uint64_t last = state_.last_level_sent_ms.load();
  // After an event at 1000, a report at 1032 is dropped and one at 1033 goes out. A time earlier
  // than the last counts as no time passed, since the unsigned difference would wrap to a huge
  // number.
  if ((now > last ? now - last : 0) < kLevelInterval) return;
  state_.last_level_sent_ms = now;
  Json levels = Json::array();
  // JSON has no number for NaN or infinity, so such a band goes out as null and the others keep
  // their positions.
  for (float v : bands) levels.push_back(std::isfinite(v) ? Json(v) : Json(nullptr));
  h->events->emit_to(kCardLabel, "mic-level", levels);
}

void Overlay::emit_signal(std::string_view event, const Json& payload) {
  auto h = host();
  if (!h) return;
  h->events->emit_to(kCardLabel, event, payload);
  h->events->emit_to(kDetailsLabel, event, payload);
}

void Overlay::emit_cancel_armed(const std::string& chord) { emit_signal("overlay-cancel-armed", Json(chord)); }
void Overlay::emit_recording_ready() { emit_signal("recording-ready", Json(nullptr)); }
void Overlay::emit_hands_free() { emit_signal("overlay-hands-free", Json(nullptr)); }

void Overlay::reposition_on_main_thread() {
  auto h = host();
  if (!h || !h->shell) return;
  (void)h->shell->post([this, h] { reposition(*h); });
}

void Overlay::reposition(const OverlayHost& h) {
  if (!card_) return;
  const auto settings = h.settings();
  // Away from the text there is no details strip, so the card's page is told and the strip goes
  // before the card is placed again.
  if (settings.overlay_position != settings::OverlayPosition::near_text) {
    h.events->emit_to(kCardLabel, "overlay-details", Json(false));
    if (details_) hide_details(h);
  }
  double width = kCardWidth, height = kCardHeight;
  auto size = h.shell->window_size(kCardLabel);
  auto scale = h.shell->scale_factor(kCardLabel);
  // The shell's size is divided by the scale to get the units the placement uses: 1240 at scale 2
  // gives 620. If either value is missing or the scale is not positive, the card's standard size
  // stands in.
  if (size && scale && *scale > 0) {
    width = size->first / *scale;
    height = size->second / *scale;
  }
  Placement placement(state_, h.placement);
  const auto placed = placement.place_near_text(settings, width, height);
  if (placed.edge != Edge::none) (void)h.shell->set_position(kCardLabel, placed.x, placed.y);
}

void Overlay::place_details_strip(const OverlayHost& h, Placement& placement) {
  // A strip the person has moved stays put while it is up; one that is hidden gets a fresh place.
  if (state_.details_visible && moved_by_hand(state_, kDetailsLabel)) return;
  auto strip = placement.details_strip_place();
  if (!strip) return;
  h.events->emit_to(kDetailsLabel, "details-anchor", Json("bottom"));
  (void)h.shell->set_position(kDetailsLabel, strip->x, strip->y);
  state_.details_frame.set(WindowFrame{true, strip->x, strip->y, kDetailsWidth, kDetailsHeight});
}

void Overlay::reposition_overlay(const OverlayHost& h, const PlacementRequest& request) {
  // A card that is hidden, not following the text, moved by hand or being dragged must not be
  // pulled away, and neither must one whose window is gone.
  if (!state_.visible || !state_.near_text_mode || moved_by_hand(state_, kCardLabel) || state_.drag.get() ||
      !h.shell->has_window(kCardLabel))
    return;
  double width = kCardWidth, height = kCardHeight;
  auto size = h.shell->window_size(kCardLabel);
  auto scale = h.shell->scale_factor(kCardLabel);
  if (size && scale && *scale > 0) {
    width = size->first / *scale;
    height = size->second / *scale;
  }
  const auto settings = h.settings();
  state_.text_rect.reset();
  Placement placement(state_, h.placement);
  OverlayPlacement placed = placement.place_by_request(request, width, height);
  std::string_view how = request_words(request);
  // When the request leads to no place, the card falls back to the edge chosen in the settings. If
  // that gives none either, the window is not moved.
  if (placed.edge == Edge::none) {
    placed = placement.place_at_screen_edge(settings.overlay_position, width, height);
    how = "the screen edge";
  }
  placement.record_placement(placed, width, height);
  if (placed.edge != Edge::none) {
    h.events->emit("overlay-anchor", edge_name(placed.edge));
    (void)h.shell->set_position(kCardLabel, placed.x, placed.y);
    log::debug(kTarget, "[overlay] followed {} to ({:.1f}, {:.1f})", how, placed.x, placed.y);
  }
  // Comes after the card has its new place, so the strip is worked out from that one.
  if (state_.details_visible && h.shell->has_window(kDetailsLabel)) place_details_strip(h, placement);
}

}  // namespace vorsaline::overlay
