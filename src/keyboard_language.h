#pragma once
// The language of the keyboard layout active when a take starts, for a take whose language follows
// the keyboard, and the languages of all configured layouts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard_layout.h"
#include "src/base/slot.h"

namespace vorsaline::keyboard_language {

// The language an XKB layout name stands for ("de" -> "de", "us" -> "en", "cn" -> "zh-Hans").
std::optional<std::string> layout_language(std::string_view layout);

std::optional<std::string> current_keyboard_language(platform::KeyboardLayout& layouts);
// Distinct languages of the configured layouts, in group order.
std::vector<std::string> enabled_keyboard_languages(platform::KeyboardLayout& layouts);

// The language read at the current take's start; empty while no take follows the keyboard.
using KeyboardLanguage = Slot<std::string>;

// Empties the slot, then fills it when the take's language is "auto" or empty and it follows the
// keyboard.
void capture_keyboard_language(KeyboardLanguage& slot, std::string_view selected_language,
                               bool language_follows_keyboard, platform::KeyboardLayout& layouts);
// Stores the language read at a take's start (and logs it).
void set_keyboard_language(KeyboardLanguage& slot, std::optional<std::string> language);

}  // namespace vorsaline::keyboard_language
