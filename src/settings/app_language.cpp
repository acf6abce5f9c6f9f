#include "src/settings/app_language.h"

#include <cstdlib>

namespace vorsaline::settings {
namespace {

constexpr std::string_view fallback = "en";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return false;
    if (len > s.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::string app_language_from_locale(std::optional<std::string_view> lc_all, std::optional<std::string_view> lc_messages,
                                     std::optional<std::string_view> lang) {
  // An empty variable counts as not set, as it does for the C library.
  std::string_view locale;
  for (const auto& v : {lc_all, lc_messages, lang}) {
    if (v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  // Codeset and modifier are not part of the language: de_DE.UTF-8@euro is de-DE.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX" || !valid_utf8(locale)) return std::string(fallback);
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string default_app_language() { return app_language_from_locale(env("LC_ALL"), env("LC_MESSAGES"), env("LANG")); }

}  // namespace vorsaline::settings
