#pragma once
// Custom words and replacements brought over from Superwhisper's settings file or from a VoiceInk
// dictionary export or settings backup: the chosen file read within a size cap, the entries
// merged into the person's own lists (what is there already always wins) and counted. Answers
// carry counts only; no imported text reaches an answer or a log line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/preferences_tool.h"
#include "src/settings/records.h"
#include "src/settings/settings_store.h"
#include "src/voiceink_import.h"

namespace vorsaline::settings_import {

using voiceink_import::DictionaryImportSummary;

// The entries as a reader found them (untrimmed, unfiltered, in the file's order), with the counts
// of those it could not use.
struct ImportedDictionary {
  std::vector<settings::WordReplacement> replacements;
  std::vector<std::string> vocabulary;
  std::uint32_t replacements_skipped = 0;
  std::uint32_t vocabulary_skipped = 0;
};

// The largest file an import reads.
inline constexpr std::size_t MAX_IMPORT_FILE_BYTES = 5'242'880;

// Appends the new entries to `word_replacements` and `custom_words` under the settings lock,
// writing the settings only when something was added, and logs the counts.
DictionaryImportSummary merge_vocabulary(settings::SettingsStore& store, ImportedDictionary dictionary);

// The command's reply: the summary's five members in declared order, or the error text unchanged.
Result<OrderedJson> serialize_dictionary_import_summary(const Result<DictionaryImportSummary>& result);

// The whole file at an absolute path as UTF-8 text, bytes unchanged; fails with "Could not read the
// selected settings file.", "The settings file is too large." or "Choose a JSON text file.".
Result<std::string> read_import_file(const std::string& path);

// The words and replacement pairs of a Superwhisper settings file.
Result<ImportedDictionary> read_superwhisper_dictionary(const std::string& path);

// Where the Superwhisper import looks when no file was chosen: the home folder (none when `HOME`
// is unset) and the preferences tool that may know Superwhisper's data folder.
struct SuperwhisperSearch {
  std::optional<std::string> home;
  std::optional<preferences_tool::PreferencesTool> tool;
};

Result<DictionaryImportSummary> import_superwhisper(settings::SettingsStore& store, const std::optional<std::string>& path,
                                                    const SuperwhisperSearch& search);
Result<DictionaryImportSummary> import_voiceink(settings::SettingsStore& store, const std::string& path);

// `import_superwhisper` (its search reads `HOME` at each call) and `import_voiceink`.
Status register_settings_import_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store,
                                         std::optional<preferences_tool::PreferencesTool> tool);

}  // namespace vorsaline::settings_import
