/*
 * Checks the two shortcut validators, one for the desktop's global shortcuts and one for the
 * keffa-keys backend, against tables of chords. Each row pairs a chord with the exact error text,
 * and an empty text means the chord must be accepted. The tables overlap on purpose: bare
 * modifiers and fn are refused by the first and accepted by the second, while a misspelt key is
 * the other way round.
 */
#include "src/shortcut/validation.h"

#include <gtest/gtest.h>

namespace vorsaline::shortcut {
namespace src_shortcut_validation_test {
namespace {

const std::string kFn =
    "The 'fn' key is not supported by the desktop's global shortcuts; use the keffa-keys keyboard implementation for it";
const std::string kMainKey =
    "Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers";

TEST(ShortcutValidation, DesktopGlobalShortcuts) {
  // " Super + WINDOWS " holds two words but no main key, so spaces, case and the number of parts
  // do not help it. U+00A0 and U+3000 count as white space, so that row is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fn+space", kFn},
      {"Function+F", kFn},
      {"option+shift", kMainKey},
      {"cmd", kMainKey},
      {" Super + WINDOWS ", kMainKey},
      {"  ", "Shortcut cannot be empty"},
      {"", "Shortcut cannot be empty"},
      {"\u00a0\u3000", "Shortcut cannot be empty"},
      {" Option + Shift + Space ", ""},
      {"option_right", ""},  // side-specific words are left to the facility's parser
      {"ctrl+misspelt", ""},
  };
  for (const auto& [chord, error] : cases) {
    SCOPED_TRACE(chord);
    const Status got = validate_shell_shortcut(chord);
    if (error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // Must stop here on an accepted chord, since error() may only be read from a failed result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), error);
    }
  }
}

TEST(ShortcutValidation, OwnKeyBackend) {
  // A lone "+" is not blank, so it passes the empty check and fails in the parser instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"option_right", ""},
      {"fn", ""},
      {"fn+space", ""},
      {"ctrl+shift", ""},
      {" \t", "Shortcut cannot be empty"},
      {"\u00a0", "Shortcut cannot be empty"},
      {"+", "Invalid shortcut for KeffaKeys: Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"ctrl+misspelt", "Invalid shortcut for KeffaKeys: Unknown key: misspelt"},
      {"a+b", "Invalid shortcut for KeffaKeys: Invalid hotkey format: Multiple keys specified: already have a key, "
              "found 'b'"},
  };
  for (const auto& [chord, error] : cases) {
    SCOPED_TRACE(chord);
    const Status got = validate_keffa_keys_shortcut(chord);
    if (error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), error);
    }
  }
}

}  // namespace
}  // namespace src_shortcut_validation_test
}  // namespace vorsaline::shortcut
