#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/key_output.h"
#include "platform/linux/linux_platform.h"
#include "src/paste_tx/mod.h"
#include "src/paste_tx/x11.h"
#include "tests/platform/text_sink.h"

namespace vorsaline::paste_tx {
namespace src_text_delivery_paste_desktop_test {
namespace {

using vorsaline::testing::command_output;

// The application side over the real X clipboard and XTest.
class X11PasteHost final : public PasteHost {
 public:
  X11PasteHost() {
    auto keys = platform::open_x11_key_output();
    auto board = platform::open_x11_clipboard();
    if (keys) injector.initialize(std::move(*keys));
    if (board) clip = std::move(*board);
  }
  PasteSettings paste_settings() override { return settings; }
  PasteMemory& paste_memory() override { return memory; }
  clipboard::KeyInjectorState& key_injector() override { return injector; }
  platform::Clipboard& clipboard() override { return *clip; }
  bool post_main(std::function<void()> job) override {
    job();
    return true;
  }
  bool start_paste_watcher(std::shared_ptr<PasteTransaction>) override { return true; }
  bool set_key_hook(std::function<void(const KeyHookEvent&)>) override { return true; }

  std::shared_ptr<PasteTransaction> current() { return memory.current.get().value_or(nullptr); }

  PasteSettings settings;
  PasteMemory memory;
  clipboard::KeyInjectorState injector;
  std::unique_ptr<platform::Clipboard> clip;
};

class PasteDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.clip);
    ASSERT_TRUE(host.injector.initialized());
    auto other = platform::open_x11_clipboard();
    ASSERT_TRUE(other);
    person = std::move(*other);
    std::mt19937 rng(3);
    for (auto& c : png) c = static_cast<char>(rng());
    // The person copied text and a picture in another application.
    ASSERT_TRUE(person->write_entries({{"UTF8_STRING", "the person's copy"}, {"image/png", png}}));
    ASSERT_TRUE(sink.ready());
  }
  void TearDown() override { std::system("setxkbmap -layout us"); }

  void expect_persons_copy_back() {
    EXPECT_EQ(command_output("xclip -o -selection clipboard"), "the person's copy");
    EXPECT_TRUE(command_output("xclip -o -selection clipboard -t image/png") == png);
  }

  X11PasteHost host;
  std::unique_ptr<platform::Clipboard> person;
  std::string png = std::string(300000, '\0');
  vorsaline::testing::TextSink sink;
};

TEST_F(PasteDesktop, ReliablePasteLandsAndThePersonsClipboardComesBack) {
  const std::string words = "Grüße aus Köln, 日本語 🎉";
  ASSERT_TRUE(paste(words, host));
  EXPECT_EQ(sink.wait_for(words), words);
  auto tx = host.current();
  ASSERT_TRUE(tx);
  {
    std::lock_guard lock(tx->tracker->mutex);
    EXPECT_TRUE(tx->tracker->read_after_chord_locked());
  }
  restore_previous_clipboard(tx, host, nullptr);
  expect_persons_copy_back();
}

TEST_F(PasteDesktop, ACopyDuringTheHoldIsNotClobbered) {
  ASSERT_TRUE(paste("held words", host));
  EXPECT_EQ(sink.wait_for("held words"), "held words");
  // Another client copies before the paste is closed.
  auto second = platform::open_x11_clipboard();
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->write_text("copied during the paste"));
  restore_previous_clipboard(host.current(), host, nullptr);
  EXPECT_EQ(command_output("xclip -o -selection clipboard"), "copied during the paste");
}

TEST_F(PasteDesktop, EveryChordInTheGermanAndFrenchLayouts) {
  struct Case {
    const char* layout;
    PasteMethod method;
    bool reliable;
  } cases[] = {
      {"de", PasteMethod::ctrl_v, true},
      {"fr", PasteMethod::ctrl_v, false},
      {"fr", PasteMethod::shift_insert, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system((std::string("setxkbmap -layout ") + c.layout).c_str()), 0);
    sink.clear();
    host.settings.paste_method = c.method;
    host.settings.reliable_paste = c.reliable;
    host.settings.paste_delay_after_ms = 300;  // the legacy paste restores blindly after this wait
    const std::string words = std::string("pasted in ") + c.layout + ": àéç ß";
    ASSERT_TRUE(paste(words, host));
    EXPECT_EQ(sink.wait_for(words), words) << c.layout << " " << log_name(c.method);
    if (auto tx = host.current(); tx && c.reliable) restore_previous_clipboard(tx, host, nullptr);
    expect_persons_copy_back();
  }
}

TEST_F(PasteDesktop, DirectTypingLeavesTheClipboardAlone) {
  ASSERT_EQ(std::system("setxkbmap -layout de"), 0);
  host.settings.paste_method = PasteMethod::direct;
  const std::string words = "Straße, déjà vu, 你好 ✓";
  ASSERT_TRUE(paste(words, host));
  EXPECT_EQ(sink.wait_for(words), words);
  expect_persons_copy_back();
}

}  // namespace
}  // namespace src_text_delivery_paste_desktop_test
}  // namespace vorsaline::paste_tx
