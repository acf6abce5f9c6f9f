#pragma once
// The overlay page's commands: where it drew its card inside its window (the rest of the window
// lets clicks through), and a press on the card that starts dragging the window. Both answer
// nothing and never fail.
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/overlay/overlay.h"

namespace vorsaline::overlay {

// The overlay must outlive the dispatcher's use of the bodies.
Status register_card_commands(ipc::Dispatcher& dispatcher, Overlay& overlay);

}  // namespace vorsaline::overlay
