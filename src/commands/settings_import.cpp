/*
 * Imports word lists and replacement rules from other programs' JSON files into the settings. Each
 * source has a reader that turns its file into one ImportedDictionary, and merge_vocabulary then
 * adds what is new to the stored lists and counts the rest as skipped. Files come in through
 * read_import_file, which limits path, size and encoding before anything is parsed. One source can
 * also be searched for when no path is given; finding no file is then an answer, not an error. The
 * commands at the end wrap the resulting summary for the page.
 */
#include "src/commands/settings_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::settings_import {
namespace {

constexpr std::string_view kSettingsImportTarget = "keffa_app_lib::commands::settings_import";
constexpr std::string_view kUnreadable = "Could not read the selected settings file.";
constexpr std::string_view kTooLarge = "The settings file is too large.";
constexpr std::string_view kNotText = "Choose a JSON text file.";
constexpr std::string_view kNotSuperwhisper = "Choose a Superwhisper settings.json file.";
constexpr std::string_view kNotVoiceInk = "Choose a VoiceInk dictionary export or settings backup.";
constexpr std::string_view kNoSuperwhisperFolder = "Could not locate Superwhisper's settings folder.";
constexpr std::string_view kSuperwhisperUnreadable = "Could not read Superwhisper's settings file.";
constexpr std::string_view kSuperwhisperDomain = "com.superduper.superwhisper";
constexpr std::string_view kVoiceInkFormat = "voiceink.dictionary";
// Another program's JSON nested deeper than this is refused like any text that is not JSON.
constexpr std::size_t kMaxNesting = 256;

// Two texts count as the same entry when their keys are equal, so case is ignored. The caller
// trims first; spaces left at the ends would make a different key.
std::string key_of(std::string_view trimmed) { return text::to_lower(trimmed); }

// The Superwhisper rule members that give a pair, in the order they are tried.
constexpr std::pair<const char*, const char*> kRuleMembers[] = {{"original", "with"}, {"from", "to"}, {"replace", "with"}};

// A pair is taken only when both of its members are strings; otherwise the next names are tried. A
// rule whose "original" is a string but whose "with" is a number can still give a pair through
// "from" and "to".
std::optional<settings::WordReplacement> superwhisper_pair(const Json& rule) {
  for (const auto& [from, to] : kRuleMembers) {
    auto f = rule.find(from);
    auto t = rule.find(to);
    if (f != rule.end() && t != rule.end() && f->is_string() && t->is_string())
      return settings::WordReplacement{f->get<std::string>(), t->get<std::string>()};
  }
  return std::nullopt;
}

// A missing member and one that is not an array both give null. The pointer leads into the
// document, which must outlive it.
const Json* array_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// The data folder Superwhisper keeps, as the preferences tool prints it; none when it knows none,
// or when it did not answer in time.
Result<std::optional<std::string>> superwhisper_data_folder(const std::optional<preferences_tool::PreferencesTool>& tool) {
  // Three outcomes are kept apart: a failure when the tool could not be run, none when it gave no
  // usable folder, and the folder itself. Only the first ends the import; after the second the
  // search goes on in the home folder.
  if (!tool) return std::nullopt;
  auto ran = preferences_tool::run(*tool, {"read", std::string(kSuperwhisperDomain), "appFolderDirectory"});
  if (!ran) return fail(std::string(kNoSuperwhisperFolder));
  // Output that was cut short or is not valid text could name a wrong folder, so it is treated
  // like no answer.
  if (ran->timed_out || ran->exit_code != 0 || ran->out_truncated || !is_valid_utf8(ran->out)) return std::nullopt;
  // The printed value normally ends with a line break, which would otherwise become part of the
  // path.
  std::string folder(trim_unicode_space(ran->out));
  if (folder.empty()) return std::nullopt;
  return folder;
}

// The first candidate that exists (whatever it is); none when none does.
Result<std::optional<std::string>> first_existing(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string& path = candidate.native();
    // stat reads the path only up to the first null character and would test a different, shorter
    // path.
    if (path.find('\0') != std::string::npos) return fail(std::string(kSuperwhisperUnreadable));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::optional<std::string>(path);
    // Only "no such file" moves on to the next candidate. Another error, such as a denied
    // permission, stops the search, so a later file is not imported in place of the one that could
    // not be examined.
    if (errno != ENOENT) return fail(std::string(kSuperwhisperUnreadable));
  }
  return std::nullopt;
}

// A backup key holds one or more texts to replace, joined by commas; empty parts stay.
std::vector<std::string_view> comma_parts(std::string_view key) {
  std::vector<std::string_view> parts;
  // The key "foo, bar,,baz" gives "foo", "bar", an empty part and "baz", and an empty key gives
  // one empty part. The merge later counts empty parts as skipped. The parts are views into the
  // key, so callers copy them while the key still exists.
  for (std::size_t pos = 0;;) {
    std::size_t comma = key.find(',', pos);
    parts.push_back(trim_unicode_space(key.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) return parts;
    pos = comma + 1;
  }
}

bool is_voiceink_export(const Json& doc) {
  // The member must exist, because it is read below without a test against the end;
  // import_voiceink checks that before calling. The version has to be the integer 1, so the text
  // "1" and the number 1.0 are refused.
  auto format = doc.find("format");
  auto version = doc.find("schemaVersion");
  return format->is_string() && format->get_ref<const std::string&>() == kVoiceInkFormat && version != doc.end() &&
         version->is_number_integer() && *version == 1;
}

}  // namespace

DictionaryImportSummary merge_vocabulary(settings::SettingsStore& store, ImportedDictionary dictionary) {
  DictionaryImportSummary summary;
  // Read, merged and written under the settings lock, so a setting changed meanwhile is not lost.
  auto stored = store.update_if([&](settings::AppSettings& s) {
    // The counts start afresh inside the callback, and the dictionary is only read, not moved
    // from, so running the callback again would give the same result instead of adding to the old
    // counts.
    summary = DictionaryImportSummary{};
    summary.replacements_skipped = dictionary.replacements_skipped;
    summary.vocabulary_skipped = dictionary.vocabulary_skipped;

    // The keys of the stored rows go in first, so an existing rule wins over an imported one with
    // the same text, even if their replacements differ. Keys of imported rows join the set as they
    // are added, which also catches duplicates within the file.
    std::unordered_set<std::string> replacement_keys;
    replacement_keys.reserve(s.word_replacements.size() + dictionary.replacements.size());
    for (const auto& r : s.word_replacements) replacement_keys.insert(key_of(trim_unicode_space(r.from)));
    for (const auto& pair : dictionary.replacements) {
      // The two sides are compared with case, the keys without. "api" to "API" is therefore a real
      // rule, while "Foo" to "Foo" is skipped and leaves the key free for a later "foo" to "Bar".
      // An empty replacement text is accepted.
      const std::string_view from = trim_unicode_space(pair.from);
      const std::string_view to = trim_unicode_space(pair.to);
      // A pair that writes its own text back takes no key.
      if (from.empty() || from == to || !replacement_keys.insert(key_of(from)).second) {
        ++summary.replacements_skipped;
        continue;
      }
      // The trimmed texts are stored, in the spelling of the file; the lower-case key serves only
      // for comparison.
      s.word_replacements.push_back({std::string(from), std::string(to)});
      ++summary.replacements_added;
    }

    // Words have their own set of keys, so a word may be in the vocabulary and also be the source
    // of a replacement.
    std::unordered_set<std::string> vocabulary_keys;
    vocabulary_keys.reserve(s.custom_words.size() + dictionary.vocabulary.size());
    for (const auto& w : s.custom_words) vocabulary_keys.insert(key_of(trim_unicode_space(w)));
    for (const auto& word : dictionary.vocabulary) {
      const std::string_view trimmed = trim_unicode_space(word);
      if (trimmed.empty() || !vocabulary_keys.insert(key_of(trimmed)).second) {
        ++summary.vocabulary_skipped;
        continue;
      }
      s.custom_words.emplace_back(trimmed);
      ++summary.vocabulary_added;
    }
    // Set even when nothing was added: it says that a dictionary was read, not that it held
    // anything new.
    summary.found = true;
    // Tells the store whether the record changed, so an import of entries already present reports
    // no change.
    return summary.replacements_added > 0 || summary.vocabulary_added > 0;
  });
  if (!stored) log::warn(kSettingsImportTarget, "the imported words could not all be stored: {}", stored.error());
  log::info(kSettingsImportTarget, "dictionary import: {} replacements added, {} skipped, {} vocabulary added, {} skipped",
            summary.replacements_added, summary.replacements_skipped, summary.vocabulary_added, summary.vocabulary_skipped);
  return summary;
}

// A failed import passes through as its error. The ordered type keeps the members in the sequence
// written here.
Result<OrderedJson> serialize_dictionary_import_summary(const Result<DictionaryImportSummary>& result) {
  if (!result) return fail(result.error());
  OrderedJson out = OrderedJson::object();
  out["found"] = result->found;
  out["replacements_added"] = result->replacements_added;
  out["replacements_skipped"] = result->replacements_skipped;
  out["vocabulary_added"] = result->vocabulary_added;
  out["vocabulary_skipped"] = result->vocabulary_skipped;
  return out;
}

Result<std::string> read_import_file(const std::string& path) {
  // A relative path would be read from wherever the program happened to start.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return fail(std::string(kUnreadable));
  // One byte more than the limit is requested, so a file of exactly the limit passes and a longer
  // one is recognised without being read whole.
  auto bytes = read_file_prefix(path, MAX_IMPORT_FILE_BYTES + 1);
  if (!bytes) return fail(std::string(kUnreadable));
  // The size is tested before the encoding, because a prefix cut in the middle of a character
  // would otherwise be reported as not being text.
  if (bytes->size() > MAX_IMPORT_FILE_BYTES) return fail(std::string(kTooLarge));
  if (!is_valid_utf8(*bytes)) return fail(std::string(kNotText));
  return bytes;
}

Result<ImportedDictionary> read_superwhisper_dictionary(const std::string& path) {
  auto text = read_import_file(path);
  if (!text) return fail(text.error());
  auto doc = parse_strict_json(*text, kMaxNesting);
  if (!doc || !doc->is_object()) return fail(std::string(kNotSuperwhisper));
  const Json* vocabulary = array_member(*doc, "vocabulary");
  const Json* replacements = array_member(*doc, "replacements");
  // One of the two lists is enough, and it may be empty. Without either, the file is taken for
  // some other JSON.
  if (!vocabulary && !replacements) return fail(std::string(kNotSuperwhisper));

  ImportedDictionary dictionary;
  if (vocabulary)
    for (const Json& word : *vocabulary) {
      // An entry of the wrong type is counted as skipped and does not fail the import. These
      // counts are where the merge starts, so the summary covers both stages.
      if (word.is_string()) dictionary.vocabulary.push_back(word.get<std::string>());
      else ++dictionary.vocabulary_skipped;
    }
  if (replacements)
    for (const Json& rule : *replacements) {
      auto pair = rule.is_object() ? superwhisper_pair(rule) : std::nullopt;
      if (pair) dictionary.replacements.push_back(std::move(*pair));
      else ++dictionary.replacements_skipped;
    }
  return dictionary;
}

Result<DictionaryImportSummary> import_superwhisper(settings::SettingsStore& store, const std::optional<std::string>& path,
                                                    const SuperwhisperSearch& search) {
  std::string file;
  // A path that was given is used as it is, with no search, and a file that cannot be read there
  // is an error. Without a home folder there is no search, and the default summary is returned.
  if (path) {
    file = *path;
  } else {
    if (!search.home) return DictionaryImportSummary{};
    auto data_folder = superwhisper_data_folder(search.tool);
    if (!data_folder) return fail(data_folder.error());
    const std::filesystem::path home(*search.home);
    std::vector<std::filesystem::path> candidates;
    // The folder from the preferences comes first, so it wins over a file left in one of the two
    // usual places under the home folder.
    if (*data_folder) candidates.push_back(std::filesystem::path(**data_folder) / "superwhisper" / "settings/settings.json");
    candidates.push_back(home / "superwhisper" / "settings/settings.json");
    candidates.push_back(home / "Documents/superwhisper" / "settings/settings.json");
    auto found = first_existing(candidates);
    if (!found) return fail(found.error());
    // Not finding a file is a normal result for a search, and the settings stay untouched.
    if (!*found) return DictionaryImportSummary{};
    file = std::move(**found);
  }
  auto dictionary = read_superwhisper_dictionary(file);
  if (!dictionary) return fail(dictionary.error());
  return merge_vocabulary(store, std::move(*dictionary));
}

Result<DictionaryImportSummary> import_voiceink(settings::SettingsStore& store, const std::string& path) {
  auto text = read_import_file(path);
  if (!text) return fail(text.error());
  auto doc = parse_strict_json(*text, kMaxNesting);
  if (!doc) return fail(std::string(kNotVoiceInk));

  ImportedDictionary dictionary;
  // A member `format` makes the file an export, whatever else it holds.
  if (doc->is_object() && doc->contains("format")) {
    // Once the member is there, a wrong format or version is refused outright and not tried as a
    // backup.
    if (!is_voiceink_export(*doc)) return fail(std::string(kNotVoiceInk));
    // The document is moved into the reader and must not be used afterwards; the format check
    // above therefore has to come first.
    auto exported = voiceink_import::read_export(std::move(*doc));
    if (!exported) return fail(std::string(kNotVoiceInk));
    for (auto& term : exported->vocabulary) dictionary.vocabulary.push_back(std::move(term.term));
    // A rule with the sources "a" and "b" and the replacement "c" becomes two pairs, a to c and b
    // to c. The replacement is copied because several pairs may need it.
    for (auto& rule : exported->replacements)
      for (auto& source : rule.sources) dictionary.replacements.push_back({std::move(source), rule.replacement});
  } else {
    // JSON that is not an object also arrives here, and the reader decides whether it is a backup.
    auto backup = voiceink_import::read_backup(std::move(*doc));
    if (!backup) return fail(std::string(kNotVoiceInk));
    for (auto& word : backup->vocabularyWords) dictionary.vocabulary.push_back(std::move(word.word));
    for (const auto& [key, value] : backup->wordReplacements)
      for (std::string_view part : comma_parts(key)) dictionary.replacements.push_back({std::string(part), value});
  }
  return merge_vocabulary(store, std::move(dictionary));
}

Status register_settings_import_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store,
                                         std::optional<preferences_tool::PreferencesTool> tool) {
  using Ctx = ipc::CommandContext;
  // Shared by both commands: the ordered summary goes through text to become the dispatcher's Json
  // type, and an error is handed on unchanged.
  auto reply = [](const Result<DictionaryImportSummary>& result) -> Result<Json> {
    auto encoded = serialize_dictionary_import_summary(result);
    if (!encoded) return fail(encoded.error());
    return Json::parse(encoded->dump());
  };
  Status st = dispatcher.register_body(
      "import_superwhisper", {"string | null"}, "DictionaryImportSummary", [&store, tool, reply](const Ctx& c) -> Result<Json> {
        // The home folder is read at each call. An unset variable gives null, which must not reach
        // the string constructor, so it becomes an empty optional.
        const char* home = std::getenv("HOME");
        SuperwhisperSearch search{home ? std::optional<std::string>(home) : std::nullopt, tool};
        return reply(import_superwhisper(store, c.get_optional<std::string>("path"), search));
      });
  if (st)
    st = dispatcher.register_body("import_voiceink", {"string"}, "DictionaryImportSummary",
                                  [&store, reply](const Ctx& c) -> Result<Json> {
                                    return reply(import_voiceink(store, c.get<std::string>("path")));
                                  });
  return st;
}

}  // namespace vorsaline::settings_import
