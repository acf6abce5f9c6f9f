#pragma once
// The texts of the program's native menus (tray menu, the overlay's model and microphone menus) in
// every interface language, and the way a language setting or locale finds its row. The table is
// generated at build time from the settings window's `tray` bundles, so both read alike.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorsaline::tray_i18n {

struct TrayStrings {
  std::string cancel;
  std::string change_default;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string default_stays;
  std::string default_suffix;
  std::string microphone_next_take;
  std::string model;
  std::string on_this_mac;
  std::string quit;
  std::string secure_input_warning;
  std::string settings;
  std::string sound_settings;
  std::string system_default_microphone;
  std::string unload_model;
  bool operator==(const TrayStrings&) const = default;
};

// Language code to row, built once on first use; safe from any thread.
const std::map<std::string, TrayStrings, std::less<>>& translations();

// (normalized tag, base language): lower case with "-" for "_", and the table language it falls to.
std::pair<std::string, std::string> normalize_locale(std::optional<std::string_view> tag);

// The row for a language tag: the exact tag, else its base language, else English.
TrayStrings tray_strings(std::optional<std::string_view> tag);

// The text with every "{{name}}" replaced by the name.
std::string fill_name(std::string_view text, std::string_view name);

}  // namespace vorsaline::tray_i18n
