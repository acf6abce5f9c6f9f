#pragma once
// The recording overlay's process-wide record: session counters, flags and the last placement.
// Atomics stand alone; every other field has its own lock, held only to copy or store it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "src/base/clock.h"
#include "src/base/slot.h"

namespace vorsaline::overlay {

using platform::Rect;

inline constexpr std::string_view kCardLabel = "recording_overlay";
inline constexpr std::string_view kDetailsLabel = "recording_details";

// Which edge of the card is anchored.
enum class Edge : std::uint8_t { bottom = 0, top = 1, none = 2 };

struct OverlayPlacement {
  double x = 0, y = 0;  // top-left corner, logical points
  Edge edge = Edge::none;
  bool operator==(const OverlayPlacement&) const = default;
};

struct WindowFrame {
  bool placed = false;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
};

// The card's horizontal centre and the y of its anchored edge.
struct AnchorPoint {
  double x = 0, y = 0;
  Edge edge = Edge::top;
  bool operator==(const AnchorPoint&) const = default;
};

enum class RectKind : std::uint8_t { caret = 0, field = 1 };

// The focused element without its caret: what the follow step compares against.
struct ElementPart {
  std::optional<Rect> frame;
  std::optional<std::string> role;
  std::int32_t pid = 0;  // the frontmost application's
  bool operator==(const ElementPart&) const = default;
};

// What a placement near the text is based on.
struct PlacementRequest {
  enum class Kind { rect, element, nothing };
  Kind kind = Kind::nothing;
  RectKind rect_kind = RectKind::caret;  // rect
  Rect rect;                             // rect
  ElementPart element;                   // element
  bool operator==(const PlacementRequest&) const = default;
};

// How the last near-text placement was made: its request (none when it found no place) and the
// element part of the facts it read; then what the polls since have seen of a new place.
struct FollowBaseline {
  struct Candidate {
    RectKind kind = RectKind::caret;
    Rect rect;
    bool operator==(const Candidate&) const = default;
  };
  std::optional<PlacementRequest> request;
  std::optional<ElementPart> element;
  std::optional<Candidate> candidate;  // a new caret or field, seen once
  bool dismissed = false;              // a click away that did not land on a control
  std::uint8_t count = 0;              // polls in a row that saw the focus elsewhere
  bool operator==(const FollowBaseline&) const = default;
};

// Where the page drew the card inside a window: points from the window's top-left corner; a
// width or height of 0 while no card shows.
struct CardRect {
  std::string label;
  Rect rect;
};

// A window dragged by its card: where the pointer and the window started, and the card then.
struct Drag {
  std::string label;
  double pointer_x = 0, pointer_y = 0;
  double origin_x = 0, origin_y = 0;
  Rect card;
  bool moved = false;  // the pointer has travelled far enough to move the window
};

struct OverlayState {
  std::atomic<std::uint64_t> session{0};
  std::atomic<std::uint64_t> notice_session{0};  // the session right after the last notice; 0: none yet
  std::atomic<bool> enabled{false};
  std::atomic<bool> visible{false};
  std::atomic<bool> details_visible{false};
  std::atomic<bool> near_text_mode{false};
  Slot<Clock::Monotonic> last_hidden_at;
  Slot<AnchorPoint> anchor_point;
  // Monotonic milliseconds: a step of the wall clock must not make the microphone look silent.
  std::atomic<std::uint64_t> last_level_at_ms{0};
  std::atomic<std::uint64_t> last_level_sent_ms{0};
  Slot<Rect> text_rect;
  Slot<WindowFrame> card_frame;
  Slot<WindowFrame> details_frame;
  Slot<FollowBaseline> follow_baseline;
  Slot<std::vector<CardRect>> card_rects;
  Slot<Drag> drag;
  // The windows dragged in this take: no placement moves them again until the next take.
  Slot<std::vector<std::string>> moved_by_hand;
  std::atomic<bool> drag_watcher_running{false};
  std::atomic<bool> click_away_watcher_running{false};
  // The main display's scale, kept by every placement, so that the watchers turn the screen's
  // pixels into points without asking the displays (which answer on the main thread only).
  std::atomic<double> scale{1};
};

}  // namespace vorsaline::overlay
