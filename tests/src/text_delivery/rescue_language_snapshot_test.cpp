/*
 * Tests three small parts of text delivery against fakes: the rescue of a paste that did not
 * arrive, the mapping from keyboard layouts to languages, and the clipboard snapshot. The rescue
 * cases read their results from RecordingRescueHost. The language cases set the layouts of a fake
 * and look at the slot or list that results, and the snapshot case carries contents off a fake
 * clipboard and back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard_layout.h"
#include "src/clipboard.h"
#include "src/keyboard_language.h"
#include "src/paste_rescue.h"
#include "tests/src/text_delivery/recording_rescue_host.h"

namespace vorsaline {
namespace src_text_delivery_rescue_language_snapshot_test {
namespace {

using testing::RecordingRescueHost;

TEST(PasteRescue, CopiesTellsAndEmits) {
  using paste_rescue::RescueReason;
  // Four reasons share two notices, so only the payload tells `failed` from `not_at_caret`, or
  // `unread` from `no_target`.
  struct Case {
    RescueReason reason;
    const char* notice;
    const char* payload;
  } cases[] = {
      {RescueReason::failed, "not_pasted", "failed"},
      {RescueReason::unread, "nowhere_to_paste", "unread"},
      {RescueReason::no_target, "nowhere_to_paste", "no_target"},
      {RescueReason::not_at_caret, "not_pasted", "not_at_caret"},
  };
  for (const auto& c : cases) {
    RecordingRescueHost host;
    paste_rescue::rescue_paste(host, "keep this ", c.reason);
    // The trailing space survives: the words are rescued as given, not trimmed.
    EXPECT_EQ(host.clipboard, "keep this ");
    EXPECT_EQ(host.notices, std::vector<std::string>{c.notice});
    EXPECT_EQ(host.duration, std::chrono::seconds(5));
    ASSERT_EQ(host.events.size(), 1u);
    // The doubled braces are fmt escapes for single ones. The comparison also fixes the key order,
    // text before reason.
    EXPECT_EQ(host.events[0], fmt::format(R"(paste-rescue {{"text":"keep this ","reason":"{}"}})", c.payload));
    EXPECT_EQ(host.main_window_shown, 0);
  }
}

TEST(PasteRescue, BlankWordsDoNothingAndFailuresDoNotStopIt) {
  RecordingRescueHost blank;
  // Text made only of whitespace counts as no words, so nothing is copied, shown or emitted.
  paste_rescue::rescue_paste(blank, " \n\t\n", paste_rescue::RescueReason::failed);
  EXPECT_FALSE(blank.clipboard);
  EXPECT_TRUE(blank.notices.empty());
  EXPECT_TRUE(blank.events.empty());

  RecordingRescueHost broken;
  broken.clipboard_fails = broken.emit_fails = true;
  // With no overlay for the notice the main window is shown instead, and the event is still
  // attempted after the clipboard write has failed.
  broken.overlay_available = false;
  paste_rescue::rescue_paste(broken, "words", paste_rescue::RescueReason::unread);
  EXPECT_EQ(broken.main_window_shown, 1);
  EXPECT_EQ(broken.events.size(), 1u);
}

// Several layouts may share a language, and a layout name need not equal its language: "ch" gives
// "de". Empty and unknown names give no language.
TEST(KeyboardLanguage, LayoutNamesBecomeLanguages) {
  struct Case {
    const char* layout;
    std::optional<std::string> language;
  } cases[] = {{"us", "en"}, {"gb", "en"}, {"de", "de"}, {"fr", "fr"}, {"ch", "de"}, {"cn", "zh-Hans"},
               {"jp", "ja"}, {"ru", "ru"}, {"", std::nullopt}, {"custom-layout", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(keyboard_language::layout_language(c.layout), c.language) << c.layout;
}

TEST(KeyboardLanguage, CaptureFollowsTheSettings) {
  platform::FakeKeyboardLayout layouts;
  // The number is the index of the active layout, so 1 selects "de".
  layouts.layouts = platform::KeyboardLayouts{{"us", "de"}, 1};
  struct Case {
    const char* selected;
    bool follows;
    std::optional<std::string> captured;
  } cases[] = {{"auto", true, "de"}, {"", true, "de"}, {"de", true, std::nullopt}, {"auto", false, std::nullopt}};
  keyboard_language::KeyboardLanguage slot;
  for (const auto& c : cases) {
    // Fills the slot with "de" first. The cases that expect nothing then prove that a capture
    // clears an old value, not just that it skips writing.
    keyboard_language::capture_keyboard_language(slot, "auto", true, layouts);  // something left from before
    keyboard_language::capture_keyboard_language(slot, c.selected, c.follows, layouts);
    EXPECT_EQ(slot.get(), c.captured) << c.selected << c.follows;
  }
  // When the layouts cannot be read, the "de" or empty slot must also end up empty.
  layouts.layouts.reset();
  keyboard_language::capture_keyboard_language(slot, "auto", true, layouts);
  EXPECT_EQ(slot.get(), std::nullopt);
}

TEST(KeyboardLanguage, EnabledLanguagesAreDistinct) {
  platform::FakeKeyboardLayout layouts;
  layouts.layouts = platform::KeyboardLayouts{{"us", "gb", "de", "fr", "weird-one"}, 0};
  // "us" and "gb" both give "en", which is kept once at its first place; "weird-one" has no
  // language and is dropped.
  EXPECT_EQ(keyboard_language::enabled_keyboard_languages(layouts), (std::vector<std::string>{"en", "de", "fr"}));
  layouts.layouts.reset();
  EXPECT_TRUE(keyboard_language::enabled_keyboard_languages(layouts).empty());
}

TEST(Snapshot, SummaryAndWriteBack) {
  platform::FakeClipboard board;
  auto empty = clipboard::snapshot_pasteboard(board);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.summary(), "0 item(s), 0 type(s), 0 bytes");
  // Writing back an empty snapshot succeeds without taking ownership of the clipboard.
  EXPECT_TRUE(clipboard::write_pasteboard_items(empty.items, board));
  EXPECT_FALSE(board.contents().has_owner);

  board.other_owner_copies({{"UTF8_STRING", "abc"}, {"image/png", std::string(10, 'p')}});
  auto snap = clipboard::snapshot_pasteboard(board);
  // 3 bytes of text and 10 of image make 13.
  EXPECT_EQ(snap.summary(), "1 item(s), 2 type(s), 13 bytes");
  board.other_owner_copies({{"UTF8_STRING", "other"}});
  EXPECT_TRUE(clipboard::write_pasteboard_items(snap.items, board));
  EXPECT_EQ(board.contents().entries.size(), 2u);

  // One item without types, with the trimmed flag set; the summary adds its suffix for the flag
  // alone.
  clipboard::PasteboardSnapshot trimmed{{{}}, true};
  EXPECT_EQ(trimmed.summary(), "1 item(s), 0 type(s), 0 bytes, trimmed to the size cap");
  board.refuse_writes(true);
  EXPECT_FALSE(clipboard::write_pasteboard_items(snap.items, board));
}

}  // namespace
}  // namespace src_text_delivery_rescue_language_snapshot_test
}  // namespace vorsaline
