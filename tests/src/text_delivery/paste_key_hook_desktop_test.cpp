// The key-down hook behind the paste key hook: the X listener hands it every press it lets through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "keys/listener.h"
#include "platform/key_output.h"
#include "platform/linux/linux_platform.h"

namespace vorsaline {
namespace src_text_delivery_paste_key_hook_desktop_test {
namespace {

using namespace std::chrono_literals;

// The hook stays for the life of the process, so what it records does too.
std::mutex g_mutex;
std::vector<keffa_keys::KeyHookEvent> g_seen;

TEST(PasteKeyHook, TheListenerHandsPressesToTheOneHook) {
  ASSERT_FALSE(keffa_keys::set_key_hook([](const keffa_keys::KeyHookEvent& event) {
    std::lock_guard lock(g_mutex);
    g_seen.push_back(event);
  }));
  // A second hook is refused and handed back.
  EXPECT_TRUE(keffa_keys::set_key_hook([](const keffa_keys::KeyHookEvent&) {}));

  auto keys = platform::open_x11_key_output();
  ASSERT_TRUE(keys);
  auto v = (*keys)->keycode_for_char('v');
  ASSERT_TRUE(v);
  auto listener = platform::x11_listener_factory()(nullptr);
  ASSERT_TRUE(listener) << listener.error().message();

  ASSERT_EQ(std::system("xdotool key ctrl+v shift+x"), 0);
  std::vector<keffa_keys::KeyHookEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(g_mutex);
      seen = g_seen;
    }
    if (seen.size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  // Modifier presses are not handed over; the two main keys are, with their modifiers.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key_code, *v);
  EXPECT_TRUE(seen[0].command);
  EXPECT_TRUE(seen[0].control);
  EXPECT_FALSE(seen[0].shift);
  // Synthetic presses count as the program's own: X cannot say which client sent them.
  EXPECT_EQ(seen[0].source_pid, getpid());
  EXPECT_TRUE(seen[1].shift);
  EXPECT_FALSE(seen[1].command);
}

}  // namespace
}  // namespace src_text_delivery_paste_key_hook_desktop_test
}  // namespace vorsaline
