/*
 * Reads the focused text's position and turns it into places for the card and the details strip.
 * Focus facts arrive in screen pixels, are divided into points by in_points, and become a request.
 * That request is tried beside the caret or field, then beside the pointer, and place_near_text
 * finally falls back to a screen edge. The results go into the shared OverlayState:
 * details_strip_place reads the text rectangle and card frame left there, so it follows the card's
 * latest placement.
 */
#include "src/overlay/placement.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/focused_text.h"
#include "src/overlay/log_target.h"

namespace vorsaline::overlay {
namespace {

constexpr double kFieldHeightLimit = 160;
constexpr double kTopMargin = 36;
constexpr double kBottomMargin = 5;

// A rectangle that fails the plausibility test counts as absent, so look can go on to its next
// candidate.
std::optional<Rect> plausible_or_none(std::optional<Rect> rect) {
  if (rect && focused_text::plausible(*rect)) return rect;
  return std::nullopt;
}

Rect scaled(const Rect& r, double s) { return {r.x / s, r.y / s, r.width / s, r.height / s}; }

std::string pair_text(double x, double y) { return fmt::format("({:.1f}, {:.1f})", x, y); }

// What a look found, with what the copy verdict is judged from.
struct Look {
  bool reachable = false;
  FocusedElementFacts facts;
  std::optional<platform::FrontmostProcess> process;
  std::shared_ptr<platform::AccessibleElement> element;
  // True whenever the element reports a selection, even if no plausible caret rectangle came with
  // it: the paste verdict uses this flag, the placement uses the rectangle.
  bool has_caret = false;
};

Look look(platform::FrontmostApp& front, platform::Accessibility& accessibility) {
  Look out;
  if (!(out.reachable = accessibility.reachable())) return out;
  out.process = front.frontmost_process();
  // Pid 0 means that no frontmost process is known; the first search is then skipped and the
  // system-wide one runs.
  const std::int32_t pid = out.process ? out.process->pid : 0;
  FocusedElementFacts& facts = out.facts;
  std::shared_ptr<platform::AccessibleElement>& element = out.element;
  if (pid != 0 && (element = accessibility.focused_element(pid, kFactsLimit))) facts.found_by = "frontmost app";
  else if ((element = accessibility.focused_element(0, kFactsLimit))) facts.found_by = "system-wide";
  if (!element) return out;

  const platform::ElementFacts read = element->facts(focused_text::plausible);
  ElementPart part;
  part.frame = plausible_or_none(read.frame);
  part.role = read.role;
  // This stays the frontmost process's pid even when the element came from the system-wide search.
  part.pid = pid;
  if (read.selection) {
    out.has_caret = true;
    auto caret = plausible_or_none(read.at_caret);
    // At the end of the text no character stands at the caret: the one before it ends there.
    if (!caret && (caret = plausible_or_none(read.before_caret))) {
      // The caret becomes a zero-width line at the character's right edge: a box at x 100, 8 wide,
      // gives a caret at x 108.
      caret->x += caret->width;
      caret->width = 0;
    }
    if (caret) facts.rect = FocusedElementFacts::Found{RectKind::caret, *caret};
  }
  // The field stands in only when neither caret candidate was plausible; with no frame either, the
  // facts carry an element but no rectangle.
  if (!facts.rect && part.frame) facts.rect = FocusedElementFacts::Found{RectKind::field, *part.frame};
  facts.element = std::move(part);
  return out;
}

}  // namespace

FocusedElementFacts read_focused_element_facts(platform::FrontmostApp& front, platform::Accessibility& accessibility) {
  return look(front, accessibility).facts;
}

FocusLook look_at_focus(platform::FrontmostApp& front, platform::Accessibility& accessibility) {
  Look found = look(front, accessibility);
  FocusLook out{std::move(found.facts), {}};
  if (!found.reachable) return out;
  // The facts have been moved into out, so the role is read from there; found still owns the
  // process, the element and the caret flag.
  const std::optional<std::string> role = out.facts.element ? out.facts.element->role : std::nullopt;
  out.paste_target = focused_text::judge_paste_target(found.process ? found.process->bundle_id : std::nullopt,
                                                      found.element.get(), role, found.has_caret);
  return out;
}

FocusedElementFacts in_points(FocusedElementFacts facts, double scale) {
  // Both rectangles must be divided together, and once only: at scale 2 a caret at x 200 becomes x
  // 100, and a second pass would make it 50.
  if (facts.rect) facts.rect->rect = scaled(facts.rect->rect, scale);
  if (facts.element && facts.element->frame) facts.element->frame = scaled(*facts.element->frame, scale);
  return facts;
}

PlacementRequest request_from(const FocusedElementFacts& facts) {
  PlacementRequest request;
  if (facts.rect) {
    request.kind = PlacementRequest::Kind::rect;
    request.rect_kind = facts.rect->kind;
    request.rect = facts.rect->rect;
  } else if (facts.element) {
    // With no rectangle to sit beside, place_by_request goes to the pointer, but the element stays
    // in the request, so requests whose elements differ compare unequal.
    request.kind = PlacementRequest::Kind::element;
    request.element = *facts.element;
  }
  return request;
}

std::string_view request_words(const PlacementRequest& request) {
  if (request.kind != PlacementRequest::Kind::rect) return "the pointer";
  return request.rect_kind == RectKind::caret ? "the caret" : "the text field";
}

std::optional<WindowFrame> frame_of(const OverlayState& state, std::string_view label) {
  if (label == kCardLabel) return state.card_frame.get();
  if (label == kDetailsLabel) return state.details_frame.get();
  return std::nullopt;
}

bool moved_by_hand(const OverlayState& state, std::string_view label) {
  const auto moved = state.moved_by_hand.get();
  // An empty slot counts as no window moved.
  return moved && std::find(moved->begin(), moved->end(), label) != moved->end();
}

// The accessibility tree and the pointer speak the screen's pixels; X has one scale for all
// monitors, so the main display's stands for every one.
double Placement::screen_scale() {
  if (!sources_.displays) return 1;
  auto main = sources_.displays->main_display();
  const double scale = main && main->scale > 0 ? main->scale : 1;
  // Stored for the watchers, which convert pixels with it off the main thread. It stays above 0,
  // since a missing display or a scale of 0 or less gives 1.
  state_.scale = scale;
  return scale;
}

std::optional<platform::PointerPosition> Placement::pointer_points() {
  if (!sources_.pointer) return std::nullopt;
  auto p = sources_.pointer->position();
  if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  const double s = screen_scale();
  return platform::PointerPosition{p->x / s, p->y / s};
}

OverlayPlacement Placement::place_near_text(const settings::AppSettings& settings, double width, double height) {
  const bool near_text = settings.overlay_position == settings::OverlayPosition::near_text && !sources_.screen_edges_only;
  state_.near_text_mode = near_text;
  // Cleared before any attempt, so that a fall back to the screen edge does not leave the details
  // strip following an old rectangle; place_beside_rect sets it again on success.
  state_.text_rect.reset();
  if (near_text) {
    const FocusedElementFacts facts = in_points(sources_.facts ? sources_.facts() : FocusedElementFacts{}, screen_scale());
    const PlacementRequest request = request_from(facts);
    const OverlayPlacement placed = place_by_request(request, width, height);
    log::debug(kTarget, "[overlay] near the text: {} (read {}) -> {}", request_words(request), facts.found_by,
               placed.edge == Edge::none ? std::string("the screen edge") : pair_text(placed.x, placed.y));
    FollowBaseline baseline;
    // A failed attempt still stores a baseline, with the element but no request, before control
    // falls through to the screen edge.
    if (placed.edge != Edge::none) baseline.request = request;
    baseline.element = facts.element;
    state_.follow_baseline.set(std::move(baseline));
    if (placed.edge != Edge::none) {
      record_placement(placed, width, height);
      return placed;
    }
  }
  // This is also reached with near_text as the position, which place_at_screen_edge treats as the
  // bottom because it is not top.
  const OverlayPlacement placed = place_at_screen_edge(settings.overlay_position, width, height);
  record_placement(placed, width, height);
  return placed;
}

OverlayPlacement Placement::place_at_screen_edge(settings::OverlayPosition position, double width, double height) {
  auto display = display_under_pointer();
  if (!display) return {};
  const double s = display->scale > 0 ? display->scale : 1;
  OverlayPlacement p;
  // Centred on the whole display, not its work area: a display 3840 pixels wide at scale 2 is 1920
  // points, so a 400 wide card starts at 760 from its left edge.
  p.x = display->x / s + (display->width / s - width) * 0.5;
  if (position == settings::OverlayPosition::top) {
    p.y = display->y / s + kTopMargin;
    p.edge = Edge::top;
  } else {
    // The bottom is measured from the work area, unlike the top: with a work area ending at 1040
    // points, a card 100 high gets y 1040 - 100 - 5 = 935.
    p.y = (display->work_y + static_cast<double>(display->work_height)) / s - height - kBottomMargin;
    p.edge = Edge::bottom;
  }
  return p;
}

OverlayPlacement Placement::place_by_request(const PlacementRequest& request, double width, double height) {
  if (request.kind == PlacementRequest::Kind::rect) {
    auto placed = place_beside_rect(request.rect, request.rect_kind, width, height);
    if (placed.edge != Edge::none) return placed;
  }
  auto pointer = pointer_points();
  if (!pointer) return {};
  // The pointer is treated as a small caret centred on it: at (500, 300) the box spans y 300 to
  // 324, so a card placed below starts at 324. The caret kind also keeps the field height limit
  // out of play.
  return place_beside_rect({pointer->x - 1, pointer->y, 2, 24}, RectKind::caret, width, height);
}

OverlayPlacement Placement::place_beside_rect(const Rect& rect, RectKind kind, double width, double height) {
  const double cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  auto work = display_work_area_at(cx, cy);
  if (!work) return {};
  // Refusing a tall field makes place_by_request try the pointer instead; a caret of any height
  // passes.
  if (kind == RectKind::field && rect.height > kFieldHeightLimit) return {};
  const double left = work->x, top = work->y, right = work->x + work->width, bottom = work->y + work->height;
  const double rect_bottom = rect.y + rect.height, rect_right = rect.x + rect.width;
  // The centre may lie on the display yet outside its work area, for example under a panel; a
  // rectangle that does not touch the work area is refused.
  if (!(rect.y <= bottom && rect_bottom >= top && rect_right >= left && rect.x <= right)) return {};
  OverlayPlacement p;
  // Below is preferred, then above. With a work area from 0 to 1040 and a card 100 high, a caret
  // from 900 to 920 puts the card at 920; one from 960 to 980 would need 1080, so the card goes to
  // 860. The anchored edge is the one touching the text.
  if (rect_bottom + height <= bottom) {
    p.y = rect_bottom;
    p.edge = Edge::top;
  } else if (rect.y - height >= top) {
    p.y = rect.y - height;
    p.edge = Edge::bottom;
  } else {
    return {};
  }
  // Centred on the rectangle, then kept inside the work area: with left 0, centre 50 and width
  // 400, -150 becomes 0. For a card wider than the work area the right edge wins.
  p.x = std::min(std::max(cx - width / 2, left), right - width);
  state_.text_rect.set(rect);
  return p;
}

void Placement::record_placement(const OverlayPlacement& p, double width, double height) {
  // With edge none the frame is stored as not placed, while the earlier anchor point is left as it
  // was.
  state_.card_frame.set(WindowFrame{p.edge != Edge::none, p.x, p.y, width, height});
  if (p.edge == Edge::none) return;
  state_.anchor_point.set(AnchorPoint{p.x + width / 2, p.edge == Edge::top ? p.y : p.y + height, p.edge});
}

std::optional<WorkArea> Placement::display_work_area_at(double x, double y) {
  if (!sources_.displays) return std::nullopt;
  for (const auto& d : sources_.displays->list()) {
    const double s = d.scale > 0 ? d.scale : 1;
    const double fx = d.x / s, fy = d.y / s, fw = d.width / s, fh = d.height / s;
    // Right and bottom edges are exclusive, so a point on the border between two displays belongs
    // to the one that starts there. The test uses the full display, the result its work area.
    if (x >= fx && x < fx + fw && y >= fy && y < fy + fh)
      return WorkArea{d.work_x / s, d.work_y / s, d.work_width / s, d.work_height / s};
  }
  return std::nullopt;
}

std::optional<platform::DisplayInfo> Placement::display_under_pointer() {
  if (!sources_.displays) return std::nullopt;
  if (auto pointer = pointer_points()) {
    // Pointer and display bounds are cut to whole points alike: a display starting at 910.67
    // counts from 910, so a pointer at 910.2 is on it. No match falls back to the main display.
    const double px = std::trunc(pointer->x), py = std::trunc(pointer->y);
    for (const auto& d : sources_.displays->list()) {
      const double s = d.scale > 0 ? d.scale : 1;
      const double fx = std::trunc(d.x / s), fy = std::trunc(d.y / s);
      const double fw = std::trunc(d.width / s), fh = std::trunc(d.height / s);
      if (px >= fx && px < fx + fw && py >= fy && py < fy + fh) return d;
    }
  }
  return sources_.displays->main_display();
}

std::optional<OverlayPlacement> Placement::details_strip_place() {
  std::optional<std::pair<double, double>> point;
  // The centre of the text decides the display, then the centre of a placed card; failing both,
  // the display under the pointer is used.
  if (auto rect = state_.text_rect.get()) point = std::pair{rect->x + rect->width / 2, rect->y + rect->height / 2};
  else if (auto card = state_.card_frame.get(); card && card->placed)
    point = std::pair{card->x + card->width / 2, card->y + card->height / 2};
  std::optional<WorkArea> work;
  if (point) work = display_work_area_at(point->first, point->second);
  if (!work) {
    auto display = display_under_pointer();
    if (!display) return std::nullopt;
    const double s = display->scale > 0 ? display->scale : 1;
    work = WorkArea{display->work_x / s, display->work_y / s, display->work_width / s, display->work_height / s};
  }
  // In a work area of 1920 x 1040 at the origin, the strip lands at x (1920 - 660) / 2 = 630 and y
  // 1040 - 56 - 5 = 979.
  return OverlayPlacement{work->x + (work->width - kDetailsWidth) / 2,
                          work->y + work->height - kDetailsHeight - kBottomMargin, Edge::bottom};
}

}  // namespace vorsaline::overlay
