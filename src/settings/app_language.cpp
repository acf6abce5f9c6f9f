#include "src/settings/app_language.h"

#include <cstdlib>

#include "src/base/text.h"

namespace vorsaline::settings {
namespace {

constexpr std::string_view fallback = "en";

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Codeset and modifier are not part of the language: de_DE.UTF-8@euro is de-DE. None for an empty,
// C, POSIX or damaged value.
std::optional<std::string> tag_of(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX" || !is_valid_utf8(locale)) return std::nullopt;
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::string app_language_from_locale(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                                     std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang) {
  // An empty variable counts as not set, as it does for the C library.
  std::string_view locale;
  for (const auto& v : {lc_all, lc_messages, lang}) {
    if (v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  auto from_locale = tag_of(locale);
  // The C locale switches LANGUAGE off; an unset locale does not.
  const bool c_locale = !locale.empty() && !from_locale;
  if (language && !c_locale) {
    std::string_view list = *language;
    while (!list.empty()) {
      const auto end = list.find(':');
      if (auto tag = tag_of(list.substr(0, end))) return *tag;
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  return from_locale.value_or(std::string(fallback));
}

std::string default_app_language() {
  return app_language_from_locale(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

}  // namespace vorsaline::settings
