/*
 * Finds the menu texts for a language tag and fills names into them. tray_strings has
 * normalize_locale reduce the tag to a comparable form and a base language, then tries the full
 * tag, the base and English in that order, over a table built once and shared.
 */
#include "src/tray_i18n/tray_i18n.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <vector>

#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::tray_i18n {
namespace {

std::map<std::string, TrayStrings, std::less<>> build_table() {
  return {
#include "tray_i18n/tray_table.inc"
  };
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language; under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The parts are views into `tag`, which must outlive them. An empty tag still gives one empty
// part, so front() is valid.
std::vector<std::string_view> split_subtags(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dash = tag.find('-', start);
    parts.push_back(tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

const std::map<std::string, TrayStrings, std::less<>>& translations() {
  static const auto table = build_table();
  return table;
}

std::pair<std::string, std::string> normalize_locale(std::optional<std::string_view> tag) {
  std::string normalized = unicode_lower(tag.value_or("en"));
  for (char& c : normalized)
    if (c == '_') c = '-';
  const auto subtags = split_subtags(normalized);
  const std::string_view language = subtags.front();
  auto has = [&](std::string_view s) {
    for (std::size_t i = 1; i < subtags.size(); ++i)
      if (subtags[i] == s) return true;
    return false;
  };
  std::string base(language);
  if (language == "yue") {
    base = has("hans") ? "zh" : "zh-TW";
  } else if (language == "zh") {
    // "zh_HK" becomes "zh-hk" and gives "zh-TW", while "zh-Hans-HK" stays "zh" because the script
    // outweighs the region.
    if (has("hant") || ((has("tw") || has("hk") || has("mo")) && !has("hans"))) base = "zh-TW";
  }
  return {std::move(normalized), std::move(base)};
}

TrayStrings tray_strings(std::optional<std::string_view> tag) {
  const auto& table = translations();
  auto [normalized, base] = normalize_locale(tag);
  // Keys may contain capitals, as "zh-TW" does, so both sides are lowered. The base lookup below
  // is exact and needs the key's own spelling.
  for (const auto& [key, row] : table)
    if (ascii_lower(key) == ascii_lower(normalized)) return row;
  if (auto it = table.find(base); it != table.end()) return it->second;
  auto en = table.find("en");
  if (en == table.end()) {
    log::error("keffa_app_lib::tray", "English translations must exist");
    std::abort();
  }
  return en->second;
}

std::string fill_name(std::string_view text, std::string_view name) {
  constexpr std::string_view placeholder = "{{name}}";
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(placeholder, start);
    out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    out.append(name);
    // Continues after the placeholder, so a name that itself contains "{{name}}" is not expanded
    // again.
    start = at + placeholder.size();
  }
}

}  // namespace vorsaline::tray_i18n
