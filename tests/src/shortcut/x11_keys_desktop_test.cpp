// The desktop's real keyboard on the test X server: keys come from XTest (xdotool), so the raw
// XInput2 listener, its grabs and the hot-key facility's grabs are the real ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "keys/hotkey_manager.h"
#include "platform/global_hotkeys.h"
#include "platform/linux/linux_platform.h"
#include "src/shortcut/keffa_keys.h"
#include "src/shortcut/shell_impl.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace vorsaline::shortcut::testing {
namespace src_shortcut_x11_keys_desktop_test {
namespace {

using namespace std::chrono_literals;
using keffa_keys::KeyEvent;
using keffa_keys::Modifiers;

// The test desktop has one keyboard, and ctest runs tests side by side: every test that presses
// keys holds this lock, so no test sees another's keys.
class KeyboardLock {
 public:
  KeyboardLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/vorsaline-test-keyboard.lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~KeyboardLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

class X11KeyListener : public ::testing::Test {
  KeyboardLock lock_;
};

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

std::vector<KeyEvent> collect(keffa_keys::KeyboardListener& listener, std::size_t count) {
  std::vector<KeyEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto e = listener.try_recv()) out.push_back(*e);
    else std::this_thread::sleep_for(2ms);
  }
  return out;
}

KeyEvent modifier(Modifiers flag, Modifiers held, bool down) { return KeyEvent{flag, held, down, std::nullopt}; }
KeyEvent key(keffa_keys::Key k, Modifiers held, bool down) { return KeyEvent{std::nullopt, held, down, k}; }

TEST_F(X11KeyListener, SeesChordsAndBareModifiersInOrder) {
  auto listener = platform::x11_listener_factory()(nullptr);
  ASSERT_TRUE(listener) << listener.error().message();
  xdotool("keydown Control_L keydown Shift_L key space keyup Shift_L keyup Control_L");
  xdotool("keydown Super_L keyup Super_L");
  const auto both = Modifiers::CTRL_LEFT | Modifiers::SHIFT_LEFT;
  const std::vector<KeyEvent> expected{
      modifier(Modifiers::CTRL_LEFT, Modifiers::CTRL_LEFT, true),
      modifier(Modifiers::SHIFT_LEFT, both, true),
      key(keffa_keys::Key::Space, both, true),
      key(keffa_keys::Key::Space, both, false),
      modifier(Modifiers::SHIFT_LEFT, Modifiers::CTRL_LEFT, false),
      modifier(Modifiers::CTRL_LEFT, Modifiers{}, false),
      modifier(Modifiers::CMD_LEFT, Modifiers::CMD_LEFT, true),
      modifier(Modifiers::CMD_LEFT, Modifiers{}, false),
  };
  EXPECT_EQ(collect(**listener, expected.size()), expected);
}

TEST_F(X11KeyListener, WithoutAnXServerTheStartFails) {
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":9999", 1);
  auto listener = platform::x11_listener_factory()(nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), "Failed to create event tap: cannot open the X display");
}

class X11Shortcuts : public ShortcutFixture {
 protected:
  // Held from before the X listeners start until the test's last key.
  KeyboardLock lock_;
  X11Shortcuts() {
    host.use_system_clock = true;
    app = std::make_unique<ShortcutApp>(host, events, store, platform::x11_listener_factory(),
                                        platform::make_x11_global_hotkeys);
  }
};

TEST_F(X11Shortcuts, BareModifierTriggerHoldAndTapTiming) {
  set_chord("transcribe", "ctrl_right");
  ASSERT_TRUE(initialize_keffa_keys(*app));
  // A tap: press and release.
  xdotool("keydown Control_R sleep 0.05 keyup Control_R");
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe ctrl_right", "release transcribe ctrl_right"}));
  // Another key soon after the press: an ordinary chord, the take is discarded, no release.
  xdotool("keydown Control_R sleep 0.1 key a keyup Control_R");
  // Held long enough, the other key is just a key and the release follows.
  xdotool("keydown Control_R sleep 0.5 key a keyup Control_R");
  // Pressed while Shift is held: a shortcut, not a dictation.
  xdotool("keydown Shift_L keydown Control_R keyup Control_R keyup Shift_L");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.coord.wait_log(6), (std::vector<std::string>{"press transcribe ctrl_right", "release transcribe ctrl_right",
                                                             "press transcribe ctrl_right", "discard transcribe",
                                                             "press transcribe ctrl_right", "release transcribe ctrl_right"}));
}

TEST_F(X11Shortcuts, OwnBackendChordIsGrabbedFromOtherClients) {
  ASSERT_TRUE(initialize_keffa_keys(*app));
  ASSERT_TRUE(register_keffa_keys_shortcut(*app->keffa_keys_state(),
                                           ShortcutBinding{"transcribe_command", "", "", "", "ctrl+shift+k"}));
  // With Caps Lock on the chord is the same chord.
  xdotool("key Caps_Lock key ctrl+shift+k key Caps_Lock");
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe_command ctrl+shift+k",
                                                             "release transcribe_command ctrl+shift+k"}));
  // The listener holds the grab, so another client cannot take the chord.
  std::this_thread::sleep_for(100ms);
  auto other = platform::make_x11_global_hotkeys();
  ASSERT_TRUE(other) << other.error();
  const auto taken = (*other)->register_hotkey(*keffa_keys::parse_hotkey("ctrl+shift+k"), [](auto&&...) {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the chord is grabbed by another application");
}

TEST_F(X11Shortcuts, GlobalShortcutFiresInEveryLockStateAndReportsAGrabHeldElsewhere) {
  ASSERT_TRUE(register_shell_shortcut(*app, ShortcutBinding{"transcribe_command", "", "", "", "ctrl+option+j"}));
  xdotool("key ctrl+alt+j key Num_Lock key ctrl+alt+j key Num_Lock");
  EXPECT_EQ(host.coord.wait_log(4), (std::vector<std::string>{
                                        "press transcribe_command ctrl+option+j", "release transcribe_command ctrl+option+j",
                                        "press transcribe_command ctrl+option+j", "release transcribe_command ctrl+option+j"}));
  EXPECT_TRUE(unregister_shell_shortcut(*app, ShortcutBinding{"transcribe_command", "", "", "", "ctrl+option+j"}));

  auto other = platform::make_x11_global_hotkeys();
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_hotkey(*keffa_keys::parse_hotkey("ctrl+option+j"), [](auto&&...) {}));
  const auto refused = register_shell_shortcut(*app, ShortcutBinding{"transcribe_command", "", "", "", "ctrl+option+j"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't register shortcut 'ctrl+option+j': the chord is grabbed by another application");
}

}  // namespace
}  // namespace src_shortcut_x11_keys_desktop_test
}  // namespace vorsaline::shortcut::testing
