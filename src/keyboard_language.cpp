/*
 * Turns XKB layout names into language codes and records the active layout's language when a take
 * starts. layout_language does the mapping for both readers, one for the active layout and one for
 * all configured layouts. capture_keyboard_language decides whether a take needs the language and
 * hands the result to set_keyboard_language, which logs and stores it in the caller's slot.
 */
#include "src/keyboard_language.h"

#include <algorithm>
#include <map>

#include "src/base/logging.h"

namespace vorsaline::keyboard_language {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::keyboard_language";

// XKB names most layouts after a country; these are the ones whose language code differs.
const std::map<std::string_view, std::string_view>& country_layouts() {
  // Each name is looked up once and the result is final: "by" gives "be", although "be" is itself
  // a layout that gives "fr".
  static const std::map<std::string_view, std::string_view> m{
      {"us", "en"}, {"gb", "en"}, {"au", "en"}, {"ca", "fr"}, {"ie", "en"}, {"za", "en"}, {"nz", "en"},
      {"at", "de"}, {"ch", "de"}, {"be", "fr"}, {"br", "pt"}, {"cn", "zh-Hans"}, {"tw", "zh-Hant"},
      {"jp", "ja"}, {"kr", "ko"}, {"dk", "da"}, {"se", "sv"}, {"gr", "el"}, {"cz", "cs"}, {"ua", "uk"},
      {"ir", "fa"}, {"il", "he"}, {"in", "hi"}, {"pk", "ur"}, {"vn", "vi"}, {"ee", "et"}, {"si", "sl"},
      {"rs", "sr"}, {"by", "be"}, {"kz", "kk"}, {"ge", "ka"}, {"am", "hy"}, {"al", "sq"}, {"latam", "es"},
      {"dz", "ar"}, {"ma", "ar"}, {"eg", "ar"}, {"iq", "ar"}, {"sy", "ar"}, {"ara", "ar"}, {"mx", "es"},
      {"my", "ms"}, {"bd", "bn"}, {"lk", "si"}, {"np", "ne"}, {"kh", "km"}, {"la", "lo"}, {"mm", "my"},
      {"et", "am"}, {"tj", "tg"}, {"tm", "tk"}, {"kg", "ky"}, {"mn", "mn"}, {"ph", "fil"}, {"id", "id"},
  };
  return m;
}

}  // namespace

std::optional<std::string> layout_language(std::string_view layout) {
  if (layout.empty() || layout.size() > 63) return std::nullopt;
  // The table must be asked before the fallback below, because some country names are also
  // language codes: "si" has to give "sl" here, not pass through as "si".
  if (auto it = country_layouts().find(layout); it != country_layouts().end()) return std::string(it->second);
  // Layouts named after their language already ("de", "fr", "ru", "es", "it", "pl", ...).
  bool letters = std::all_of(layout.begin(), layout.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // The length test keeps longer names from passing as codes; "latam" works only because the table
  // lists it.
  if (letters && (layout.size() == 2 || layout.size() == 3)) return std::string(layout);
  return std::nullopt;
}

std::optional<std::string> current_keyboard_language(platform::KeyboardLayout& layouts) {
  auto read = layouts.read();
  // The bounds test also covers an empty layout list, where even index 0 is out of range.
  if (!read || read->active >= read->layouts.size()) return std::nullopt;
  return layout_language(read->layouts[read->active]);
}

std::vector<std::string> enabled_keyboard_languages(platform::KeyboardLayout& layouts) {
  std::vector<std::string> out;
  auto read = layouts.read();
  if (!read) return out;
  for (const auto& layout : read->layouts) {
    auto language = layout_language(layout);
    // Several layouts can share a language: "us", "gb", "de" gives "en", "de". Layouts with no
    // known language are left out.
    if (language && std::find(out.begin(), out.end(), *language) == out.end()) out.push_back(*language);
  }
  return out;
}

void capture_keyboard_language(KeyboardLanguage& slot, std::string_view selected_language,
                               bool language_follows_keyboard, platform::KeyboardLayout& layouts) {
  // Emptied before the early return, so a take that does not follow the keyboard cannot see the
  // language of an earlier one.
  slot.reset();
  if (!(selected_language == "auto" || selected_language.empty()) || !language_follows_keyboard) return;
  set_keyboard_language(slot, current_keyboard_language(layouts));
}

void set_keyboard_language(KeyboardLanguage& slot, std::optional<std::string> language) {
  // Logged before the move below, which would leave the string unspecified.
  log::debug(kTarget, "Keyboard language at dictation start: {}",
             language ? fmt::format("Some(\"{}\")", *language) : std::string("None"));
  slot.set(std::move(language));
}

}  // namespace vorsaline::keyboard_language
