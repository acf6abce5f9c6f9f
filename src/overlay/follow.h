#pragma once
// When the card follows the text during a take: each poll of the click-away watcher compares the
// focused element's facts with how the card was last placed. A caret moving in its field is
// followed at once; another field or caret once two polls in a row have seen it in the same place;
// a field that took over from its own caret on the third poll; another application without a caret
// on the second poll; the pointer after a click away that dismissed the card's old place. The
// decision reads and writes only the baseline it is given.
#include <optional>

#include "src/overlay/placement.h"
#include "src/overlay/state.h"

namespace vorsaline::overlay {

// How far, in points, each of x, y, width and height may move and still be the same place.
inline constexpr double kSamePlace = 2;

// One poll's facts (in points) against the baseline: the request the card must follow now, or
// none. A request becomes the new baseline. No baseline yet: never a request.
std::optional<PlacementRequest> follow_decision(std::optional<FollowBaseline>& baseline, const FocusedElementFacts& facts);

}  // namespace vorsaline::overlay
