#pragma once
// Bringing a MacWhisper setup over: its exported preferences (an XML property list that the
// preferences tool prints) read into one record, and the plan that maps the record onto a copy of
// the settings, only ever adding, with a summary of what it adds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/preferences_tool.h"
#include "src/settings/app_settings.h"

namespace vorsaline::macwhisper_import {

struct MacWhisperReplacement {
  std::string original;
  std::string replacement;
};

struct MacWhisperPrompt {
  std::string id;
  std::string title;
  std::string prompt;
};

struct MacWhisperAppPrompt {
  std::string bundle_identifier;
  std::string name;
  std::optional<std::string> prompt_id;
};

struct MacWhisperFolder {
  std::string path;  // without trailing slashes
  bool enabled = true;
};

struct MacWhisperPrefs {
  std::vector<MacWhisperReplacement> replacements;
  std::vector<MacWhisperPrompt> prompts;
  std::vector<MacWhisperAppPrompt> app_prompts;
  std::vector<MacWhisperFolder> watched_folders;
  std::optional<bool> sounds_enabled;
};

// Property lists and the JSON texts inside their strings nested deeper than this are refused.
inline constexpr std::size_t max_nesting = 256;

// The exported preferences: none when MacWhisper was never set up here (the tool ends with another
// status, or the export holds nothing), or when this desktop has no preferences tool. Fails with
// "could not run defaults: ..." or "could not read MacWhisper's preferences: ...".
Result<std::optional<MacWhisperPrefs>> read_macwhisper_prefs(const std::optional<preferences_tool::PreferencesTool>& tool);

// The record from the tool's standard output; none when the root is not a dictionary or is empty.
// A fault is described by its kind, never by text of the export.
Result<std::optional<MacWhisperPrefs>> prefs_from_export(std::string_view xml);

// The entries of the root dictionary's array under key, as JSON: a string element decoded as one
// JSON document (dropped when it is not one), any other element converted. Empty when the key is
// missing or holds no array.
std::vector<Json> json_entries(plist_t root, std::string_view key);

// What an import would do (preview) or did (apply). Counts and names only.
struct ImportSummary {
  bool found = false;
  std::uint32_t replacements_added = 0;
  std::uint32_t replacements_already_here = 0;
  std::vector<std::string> prompts_added;
  std::vector<std::string> app_rules_added;
  std::vector<std::string> folders_added;
  std::uint32_t folders_not_on_this_mac = 0;
  std::optional<bool> sounds;
  std::optional<std::uint32_t> history_limit_raised_to;
  bool operator==(const ImportSummary&) const = default;
};

// Whether the summary's import changes the settings.
bool changes_settings(const ImportSummary& summary);

// The nine members in declared order, absent values as null.
OrderedJson to_json(const ImportSummary& summary);

// The settings with MacWhisper's setup added, and what was added. Reads nothing but the status of
// the folders that reach the test on disk.
std::pair<settings::AppSettings, ImportSummary> plan_import(const settings::AppSettings& settings,
                                                            const MacWhisperPrefs& prefs);

// The name a watched folder is listed under: its last plain component, else the whole path.
std::string folder_display_name(std::string_view path);

}  // namespace vorsaline::macwhisper_import
