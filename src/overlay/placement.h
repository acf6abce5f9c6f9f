#pragma once
// Where the overlay's windows go: beside the caret or the focused field, beside the pointer, or at
// the top or bottom edge of a display. Geometry is in logical points of the global screen space
// (origin at the top-left corner of the main display, y down); the displays, the pointer and the
// accessibility tree report the screen's pixels, which are divided by the display's scale.
// Everything here runs on the main thread; nothing fails: a weaker placement takes over, and
// edge none means that no place was found.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/accessibility.h"
#include "platform/frontmost_app.h"
#include "platform/placement.h"
#include "src/focused_text.h"
#include "src/overlay/state.h"
#include "src/settings/app_settings.h"

namespace vorsaline::overlay {

// What the accessibility tree tells of the focused element.
struct FocusedElementFacts {
  struct Found {
    RectKind kind = RectKind::caret;
    Rect rect;
  };
  std::optional<Found> rect;            // the caret, else the field
  std::optional<ElementPart> element;   // none: no focused element
  std::string found_by = "none";        // "frontmost app", "system-wide" or "none"
  // Filled in by the click-away watcher: a click since its last poll missed the overlay, and
  // whether it landed on a control of another application.
  bool clicked_away = false;
  bool click_on_control = false;
};

// The facts' rectangles divided by the screen's scale.
FocusedElementFacts in_points(FocusedElementFacts facts, double scale);

// Each call to another application waits at most this long.
inline constexpr std::chrono::milliseconds kFactsLimit{50};

// The recording details strip, which sits centred above the bottom of the work area.
inline constexpr double kDetailsWidth = 660, kDetailsHeight = 56;

// The focused element of the frontmost application (else of the active window's), with the caret
// from the character extents at the caret and the field from its extents; only plausible
// rectangles count.
FocusedElementFacts read_focused_element_facts(platform::FrontmostApp& front, platform::Accessibility& accessibility);

// One look at the focus for the click-away watcher: the facts above and the copy verdict, from
// one read of the application in front and one search for its focused element.
struct FocusLook {
  FocusedElementFacts facts;
  focused_text::PasteTarget paste_target;
};
FocusLook look_at_focus(platform::FrontmostApp& front, platform::Accessibility& accessibility);

PlacementRequest request_from(const FocusedElementFacts& facts);

struct PlacementSources {
  platform::Displays* displays = nullptr;  // none: no display
  platform::Pointer* pointer = nullptr;    // none: no pointer
  std::function<FocusedElementFacts()> facts;
  // Other applications' positions are unknown here: the card keeps to the screen edges.
  bool screen_edges_only = false;
};

struct WorkArea {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WorkArea&) const = default;
};

class Placement {
 public:
  Placement(OverlayState& state, PlacementSources sources) : state_(state), sources_(std::move(sources)) {}

  // The card's full placement for a window of W x H, after the settings; recorded.
  OverlayPlacement place_near_text(const settings::AppSettings& settings, double width, double height);
  // Near the text alone: the rectangle, else the pointer; no screen edge.
  OverlayPlacement place_by_request(const PlacementRequest& request, double width, double height);
  OverlayPlacement place_beside_rect(const Rect& rect, RectKind kind, double width, double height);
  // The top or bottom edge of the display under the pointer.
  OverlayPlacement place_at_screen_edge(settings::OverlayPosition position, double width, double height);
  void record_placement(const OverlayPlacement& p, double width, double height);
  // The work area of the display that holds the point (left and top edges inclusive).
  std::optional<WorkArea> display_work_area_at(double x, double y);
  std::optional<platform::DisplayInfo> display_under_pointer();
  // The details strip's place: the bottom centre of the work area by the text, else by the card.
  std::optional<OverlayPlacement> details_strip_place();

 private:
  double screen_scale();
  std::optional<platform::PointerPosition> pointer_points();

  OverlayState& state_;
  PlacementSources sources_;
};

// How a request was placed, for the log: "the caret", "the text field" or "the pointer".
std::string_view request_words(const PlacementRequest& request);

// The card's frame for recording_overlay, the details strip's for recording_details, none for any
// other label.
std::optional<WindowFrame> frame_of(const OverlayState& state, std::string_view label);
bool moved_by_hand(const OverlayState& state, std::string_view label);

}  // namespace vorsaline::overlay
