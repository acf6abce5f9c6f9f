/*
 * Decides, poll by poll, whether the card should be placed again, by weighing the focused
 * element's facts against a baseline the caller keeps. The answer depends on what the card was
 * placed by and on whether this poll found a text rectangle. A clear sign gives a request at once,
 * while a doubtful one must first hold over more polls, tallied in the baseline's count or
 * candidate. A returned request has already gone through adopt, so the next poll is judged against
 * it.
 */
#include "src/overlay/follow.h"

#include <cmath>

namespace vorsaline::overlay {
namespace {

using Kind = PlacementRequest::Kind;

// The limit itself still counts: an x going from 100 to 102 is the same place, 102.5 is not.
bool same_place(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) <= kSamePlace && std::abs(a.y - b.y) <= kSamePlace &&
         std::abs(a.width - b.width) <= kSamePlace && std::abs(a.height - b.height) <= kSamePlace;
}

bool frame_or_role(const ElementPart& e) { return e.frame || e.role; }

PlacementRequest element_request(const FocusedElementFacts& f) {
  PlacementRequest r;
  if (f.element) {
    r.kind = Kind::element;
    r.element = *f.element;
  }
  return r;
}

PlacementRequest rect_request(const FocusedElementFacts::Found& found) {
  PlacementRequest r;
  r.kind = Kind::rect;
  r.rect_kind = found.kind;
  r.rect = found.rect;
  return r;
}

// Beside the pointer: whether the focused element is another one than the card was placed by.
bool another_element(const FollowBaseline& b, const ElementPart& now) {
  // The caller has made sure that b.request is set.
  if (b.request->kind == Kind::nothing) return frame_or_role(now);
  if (!b.element) return false;
  if (b.element->pid != now.pid) return true;
  // With neither frame nor role on one side there is too little to compare, so the element passes
  // for the same one.
  if (!frame_or_role(*b.element) || !frame_or_role(now)) return false;
  const bool frames_differ = b.element->frame && now.frame && !same_place(*b.element->frame, *now.frame);
  return frames_differ || b.element->role != now.role;
}

// The caret moved, but inside the element the card was placed by.
bool same_element(const std::optional<ElementPart>& before, const std::optional<ElementPart>& now) {
  if (!before || !now || before->pid != now->pid) return false;
  const bool alike = (before->role && now->role && *before->role == *now->role) ||
                     (!before->role && !now->role && before->frame && now->frame);
  if (!alike) return false;
  // A frame known before must be found again in the same place, and a missing one must still be
  // missing.
  if (before->frame) return now->frame && same_place(*before->frame, *now->frame);
  return !now->frame;
}

bool centre_inside(const Rect& r, const Rect& outer) {
  const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  return cx >= outer.x && cx <= outer.x + outer.width && cy >= outer.y && cy <= outer.y + outer.height;
}

void adopt(FollowBaseline& b, const PlacementRequest& request, const FocusedElementFacts& f) {
  b.request = request;
  // Facts without an element leave the old one, so later polls still have a process id to compare.
  if (f.element) b.element = f.element;
  b.candidate.reset();
  b.dismissed = false;
  b.count = 0;
}

}  // namespace

std::optional<PlacementRequest> follow_decision(std::optional<FollowBaseline>& baseline, const FocusedElementFacts& f) {
  if (!baseline) return std::nullopt;
  FollowBaseline& b = *baseline;
  const bool dismissing = f.clicked_away && !f.click_on_control;
  if (dismissing) b.dismissed = true;
  const bool app_changed = f.element && b.element && f.element->pid != b.element->pid;
  // Counts the polls in a row; true once they reach `needed`.
  auto counted = [&b](int needed) {
    if (b.count < 255) ++b.count;
    return b.count >= needed;
  };
  const bool by_rect = b.request && b.request->kind == Kind::rect;

  std::optional<PlacementRequest> request;
  if (!f.rect) {
    if (by_rect) {
      if (app_changed) {
        if (counted(2)) request = element_request(f);
      } else if (b.dismissed && f.element && frame_or_role(*f.element)) {
        // The dismissal outlives its click in the baseline, so the count can reach 3 over polls
        // that bring no click.
        if (counted(3)) request = element_request(f);
      } else {
        b.count = 0;
      }
    } else if (b.request) {
      if (dismissing) request = element_request(f);
      else if (!f.element || !another_element(b, *f.element)) b.count = 0;
      else if (counted(2)) request = element_request(f);
    } else if (f.element) {
      request = element_request(f);
    } else if (f.clicked_away) {
      request = PlacementRequest{};
    }
  } else if (!by_rect) {
    request = rect_request(*f.rect);
  } else {
    const auto& [kind, rect] = *f.rect;
    const RectKind old_kind = b.request->rect_kind;
    const Rect& old_rect = b.request->rect;
    if (kind == old_kind && same_place(rect, old_rect)) {
      b.candidate.reset();
      b.dismissed = false;
      b.count = 0;
    } else if (kind == RectKind::field && old_kind == RectKind::caret && !app_changed && centre_inside(old_rect, rect)) {
      // Tested before same_element, which would let the field take over from its caret at once.
      if (counted(3)) request = rect_request(*f.rect);
    } else if (same_element(b.element, f.element)) {
      request = rect_request(*f.rect);
    } else if (b.candidate && b.candidate->kind == kind && same_place(b.candidate->rect, rect)) {
      request = rect_request(*f.rect);
    } else {
      // First sight of a new place: it is remembered, and followed if a coming poll finds the same
      // kind there. Another place replaces it, so a jumping caret does not drag the card along.
      b.candidate = FollowBaseline::Candidate{kind, rect};
    }
  }
  if (request) adopt(b, *request, f);
  return request;
}

}  // namespace vorsaline::overlay
