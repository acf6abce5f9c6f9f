/*
 * Tests a key by briefly grabbing it, without modifiers, on the root window and watching for an X
 * error.
 */
#include "tests/shell/key_grab_probe.h"

#include <X11/Xlib.h>

namespace vorsaline::testing {
namespace {

int x_error_code = 0;
int note_x_error(Display*, XErrorEvent* e) {
  x_error_code = e->error_code;
  return 0;
}

}  // namespace

bool key_is_free(const std::string& keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // Xlib's default handler would exit the process on a refused grab.
  auto previous = XSetErrorHandler(note_x_error);
  x_error_code = 0;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  Window root = DefaultRootWindow(d);
  XGrabKey(d, code, 0, root, True, GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests, so this round trip brings any refusal in before the code is read.
  XSync(d, False);
  const bool free = x_error_code == 0;
  if (free) XUngrabKey(d, code, 0, root);
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return free;
}

}  // namespace vorsaline::testing
