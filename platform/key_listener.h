#pragma once
// The desktop's keyboard as the key-listener library sees it: XInput2 raw key and button events
// on the root window of the X server named by DISPLAY. Every listener has its own connection and
// thread. A listener started with a blocking set grabs the chords in it, so that the focused
// application does not get them (chords a grab cannot express still match, unblocked).
#include "keys/listener.h"

namespace vorsaline::platform {

// Fails with the event-tap-creation-failed error when there is no X server or it lacks XInput2.
keffa_keys::ListenerFactory x11_listener_factory();

}  // namespace vorsaline::platform
