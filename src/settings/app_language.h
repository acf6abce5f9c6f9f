#pragma once
// The default interface language, from the person's locale.
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline::settings {

// The language tag of the first set one of LC_ALL, LC_MESSAGES and LANG (the order in which the C
// library consults them for messages): its language, script and region parts with "_" turned into
// "-" (pt_BR.UTF-8 gives pt-BR), or "en" when none is set, it is C or POSIX, or it is not UTF-8.
// LANGUAGE, the GNU list of languages in order of preference ("de_AT:de:en"), comes first: its
// first entry wins, unless the locale above is C or POSIX, which turns the list off as it does
// for the GNU message catalogues.
std::string default_app_language();

// The same rule over given values (absent: the variable is not set).
std::string app_language_from_locale(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                                     std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang);

}  // namespace vorsaline::settings
