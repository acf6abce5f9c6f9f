/*
 * Turns another app's exported preferences into additions to the settings. read_macwhisper_prefs
 * runs the export and hands its output to prefs_from_export, which checks size and nesting on the
 * raw text, parses it, checks the tree again and pulls the wanted arrays through json_entries.
 * plan_import then works on a copy of the settings and returns it with a summary, so storing the
 * result is left to the caller. The checks must keep their order, because each guards a step after
 * it. The plan adds prompts before app rules, because a rule may point at a prompt just added.
 */
#include "src/macwhisper_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/text.h"

namespace vorsaline::macwhisper_import {
namespace {

constexpr std::string_view kDomain = "com.goodsnooze.MacWhisper";
constexpr std::string_view kReadFault = "could not read MacWhisper's preferences: ";
constexpr std::string_view kPromptIdPrefix = "macwhisper-";
constexpr std::string_view kPromptNameSuffix = " (MacWhisper)";
constexpr std::string_view kUntitledPrompt = "Prompt";
constexpr std::string_view kFolderFormat = "txt";
// A lower history limit in the settings is raised to this by plan_import, and a higher one is left
// alone.
constexpr std::uint64_t kLeastHistoryLimit = 50;
// Property-list dates count seconds from 2001-01-01, the Unix clock from 1970-01-01.
constexpr std::int64_t kPlistEpoch = 978307200;

// Frees a whole tree through its root. Nodes fetched from arrays and dictionaries belong to that
// tree, so they are never wrapped in a PlistPtr of their own.
struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string read_fault(std::string_view what) { return fmt::format("{}{}", kReadFault, what); }

// Calls fn(key, value) for each entry of a dictionary node.
template <typename Fn>
void for_each_entry(plist_t dict, Fn&& fn) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  if (!it) return;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    // A null value marks the end of the entries. The key is freed on this path too, since the
    // iterator hands each key over as an allocated copy.
    if (!value) {
      std::free(key);
      break;
    }
    // The key is gone once fn returns, so fn must copy what it wants to keep. The value stays
    // owned by the dictionary.
    fn(std::string_view(key ? key : ""), value);
    std::free(key);
  }
  std::free(it);
}

// Whether no dictionary or array lies deeper than max_nesting, counting node itself at depth.
bool within_nesting(plist_t node, std::size_t depth) {
  const plist_type type = plist_get_node_type(node);
  if (type != PLIST_ARRAY && type != PLIST_DICT) return true;
  // With a limit of 256, a container at depth 256 passes and one at 257 is refused. Testing before
  // descending also bounds this function's own recursion on a tree that is too deep.
  if (depth > max_nesting) return false;
  bool ok = true;
  if (type == PLIST_ARRAY) {
    const std::uint32_t n = plist_array_get_size(node);
    for (std::uint32_t i = 0; ok && i < n; ++i) ok = within_nesting(plist_array_get_item(node, i), depth + 1);
  } else {
    // The walk over a dictionary can't be stopped early, so after a failure the remaining entries
    // are passed over without descending into them.
    for_each_entry(node, [&](std::string_view, plist_t value) { ok = ok && within_nesting(value, depth + 1); });
  }
  return ok;
}

std::string nested_too_deep() {
  return read_fault(fmt::format("the property list is nested deeper than {} levels", max_nesting));
}

// Tells where a tag name stops, so that a longer name that merely begins with "array" or "dict"
// isn't taken for one of them.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}
bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the name ends when the tag at `at`, opened by `lead` ("<" or "</"), is named `name`; else npos.
std::size_t tag_name_end(std::string_view xml, std::size_t at, std::string_view lead, std::string_view name) {
  const std::string_view rest = xml.substr(at);
  if (!rest.starts_with(lead) || !rest.substr(lead.size()).starts_with(name)) return std::string_view::npos;
  const std::size_t end = at + lead.size() + name.size();
  // A name that runs on is a different tag. At the very end of the text there is no next character
  // to test, and the name counts as matched.
  if (end < xml.size() && name_char(xml[end])) return std::string_view::npos;
  return end;
}

// Whether only spaces and then `tail` follow `from`.
bool spaces_then(std::string_view xml, std::size_t from, std::string_view tail) {
  while (from < xml.size() && xml_space(xml[from])) ++from;
  return xml.substr(from, tail.size()) == tail;
}

// Just past the first `</name>` from `from` on, or the end of the text.
std::size_t past_closing(std::string_view xml, std::size_t from, std::string_view name) {
  const std::string lead = fmt::format("</{}", name);
  // A candidate with a longer name, or with anything but spaces before its '>', is passed over and
  // the search goes on. This keeps the skipped stretch as long as possible, which is the side the
  // nesting count must err on.
  for (std::size_t at = xml.find(lead, from); at != std::string_view::npos; at = xml.find(lead, at + 1)) {
    const std::size_t end = tag_name_end(xml, at, "</", name);
    if (end != std::string_view::npos && spaces_then(xml, end, ">")) return xml.find('>', end) + 1;
  }
  return xml.size();
}

// Just past a declaration's '>', over quoted text and bracketed internal subsets.
std::size_t past_declaration(std::string_view xml, std::size_t from) {
  int brackets = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    // A '>' or bracket inside quotes is not structure, so the scan jumps to the matching quote. An
    // unclosed quote swallows the rest of the text.
    if (c == '"' || c == '\'') {
      i = xml.find(c, i + 1);
      if (i == std::string_view::npos) return xml.size();
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']' && brackets > 0) {
      --brackets;
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return xml.size();
}

// Just past the first `end` found from `from` on. Without one the result is the end of the text,
// so after an unclosed comment no closing tag lowers the depth any more.
std::size_t past(std::string_view xml, std::size_t from, std::string_view end) {
  const std::size_t at = xml.find(end, from);
  return at == std::string_view::npos ? xml.size() : at + end.size();
}

// Whether the raw text nests <array> and <dict> elements no deeper than max_nesting. It runs before
// the reader builds a tree, because freeing a tree recurses once per level: a few MB of nesting
// would overflow the stack. The count errs deep, whatever the reader makes of odd markup: every
// opening tag counts, even inside a comment or a string, and is taken as empty only when written
// exactly "<array/>" (spaces allowed before the slash); a closing tag counts only when written exactly
// and outside comments, CDATA, declarations, processing instructions and the text of the value
// elements, each taken to reach as far as any reading of it could.
bool xml_within_nesting(std::string_view xml) {
  constexpr std::string_view kContainers[] = {"array", "dict"};
  constexpr std::string_view kValues[] = {"key", "string", "data", "date", "integer", "real"};
  std::size_t depth = 0;
  std::size_t markup_from = 0;  // before this, no closing tag counts
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    for (std::string_view name : kContainers) {
      const std::size_t end = tag_name_end(xml, at, "<", name);
      // An opening tag with attributes counts even when it closes itself, since only spaces may
      // stand before the slash. The count may so run higher than the real depth, which can refuse
      // an odd document but never lets a deep one through. The 257th open level ends the scan.
      if (end != std::string_view::npos && !spaces_then(xml, end, "/>") && ++depth > max_nesting) return false;
    }
    // Opening tags were already counted above, wherever they stand. From here on only text outside
    // the skipped stretches matters, so a closing tag inside a comment or a string can't hide real
    // depth.
    if (at < markup_from) continue;
    for (std::string_view name : kContainers) {
      const std::size_t end = tag_name_end(xml, at, "</", name);
      // Stray closing tags at depth zero are ignored; otherwise the unsigned count would wrap
      // round.
      if (end != std::string_view::npos && spaces_then(xml, end, ">") && depth > 0) --depth;
    }
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<!--")) {
      markup_from = past(xml, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      markup_from = past(xml, at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      markup_from = past(xml, at + 2, "?>");
    } else if (rest.starts_with("<!")) {
      markup_from = past_declaration(xml, at + 2);
    } else {
      for (std::string_view name : kValues) {
        const std::size_t end = tag_name_end(xml, at, "<", name);
        // From here to the element's closing tag everything is value text, so a closing array tag
        // written inside a string won't count. A value element that closes itself has no text to
        // skip.
        if (end != std::string_view::npos && !spaces_then(xml, end, "/>")) markup_from = past_closing(xml, end, name);
      }
    }
  }
  return true;
}

// The text pointer is borrowed from the node and is read by its length. A node without text gives
// an empty string.
std::string string_value(plist_t node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? lossy_utf8(std::string_view(text, length)) : std::string();
}

// Formats the date in UTC to whole seconds and drops the microseconds. A stored 86400 is one day
// after the property-list epoch and gives 2001-01-02T00:00:00Z.
std::string date_text(plist_t node) {
  std::int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  const std::time_t t = static_cast<std::time_t>(sec + kPlistEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The node in the JSON model. The whole document's nesting was checked before, so the recursion is
// bounded.
Json to_json_value(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return Json(v != 0);
    }
    case PLIST_UINT: {
      // The reader keeps a negative integer as its two's complement, so the bits are read signed.
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // For example, 64 set bits come out as -1.
      return Json(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      // JSON has no way to write infinity or NaN, so either becomes null.
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case PLIST_STRING: return Json(string_value(node));
    case PLIST_ARRAY: {
      Json out = Json::array();
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(to_json_value(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_DICT: {
      Json out = Json::object();
      // Keys are cleaned to UTF-8 first; if two become equal that way, the later entry replaces
      // the earlier one.
      for_each_entry(node, [&](std::string_view key, plist_t value) { out[lossy_utf8(key)] = to_json_value(value); });
      return out;
    }
    case PLIST_DATE: return Json(date_text(node));
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      // The library hands over an allocated copy of the bytes, which is freed below once they have
      // been turned into an array of numbers from 0 to 255.
      plist_get_data_val(node, &raw, &length);
      Json out = Json::array();
      for (std::uint64_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(raw[i]));
      std::free(raw);
      return out;
    }
    default: return Json(nullptr);
  }
}

// The pointer leads into `value` and holds only while that lives unchanged. A missing key and a
// value that isn't an object both give null, so callers needn't test the entry's type first.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as empty. One malformed entry therefore
// doesn't fail the import; plan_import drops entries whose key text is empty.
std::string text_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The id as written, with its case kept; plan_import puts it through imported_prompt_id before
// looking it up. None means the app has no usable prompt, and its rule is then added without one.
std::optional<std::string> prompt_id_of(const Json& value) {
  const Json* prompt = member(value, "prompt");
  if (!prompt || !prompt->is_object()) return std::nullopt;
  const Json* id = member(*prompt, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// "/a/b//" becomes "/a/b", so the same folder written both ways compares equal. The root "/"
// becomes empty, and plan_import skips it.
std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The form in which replacement texts are compared: trimmed and lower-cased. plan_import builds
// the imported side's key in the same two steps, and the two must stay alike or duplicates slip
// in.
std::string key_of(std::string_view text) { return text::to_lower(trim_unicode_space(text)); }

// Prompts and the app rules naming them both go through here, so they meet even when their case
// differs: "AB-1" gives "macwhisper-ab-1" from either side. The result depends on the id alone,
// which lets a repeated import recognise a prompt it added before.
std::string imported_prompt_id(std::string_view id) {
  return fmt::format("{}{}", kPromptIdPrefix, text::to_lower(id));
}

// A folder that exists here: an absolute path (a relative one would be watched from wherever the
// program happened to start) whose status, links followed, says directory.
bool is_folder_here(const std::string& path) {
  // A NUL can arrive through an escape in a JSON text. c_str() would end there, and stat would
  // then test a different, shorter path than the one stored.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Narrows to the summary's 32-bit counters, stopping at their maximum instead of wrapping round.
std::uint32_t count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

template <typename T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

Result<std::optional<MacWhisperPrefs>> read_macwhisper_prefs(const std::optional<preferences_tool::PreferencesTool>& tool) {
  // A desktop without the tool is a normal case and succeeds with nothing to import, as does a
  // failing exit status below. Errors are kept for a tool that couldn't be run, timed out or gave
  // output that can't be read.
  if (!tool) return std::nullopt;
  auto ran = preferences_tool::run(*tool, {"export", std::string(kDomain), "-"});
  if (!ran) return fail("could not run defaults: " + ran.error());
  if (ran->timed_out) return fail("could not run defaults: timed out");
  // Its standard error is never looked at: any other ending means there is nothing to import.
  if (ran->exit_code != 0) return std::nullopt;
  // Cut-off output is refused here, with the real reason, before the parser sees an incomplete
  // document. The shift turns bytes into whole MiB for the message.
  if (ran->out_truncated)
    return fail(read_fault(fmt::format("the export is larger than {} MiB", preferences_tool::output_cap >> 20)));
  return prefs_from_export(ran->out);
}

Result<std::optional<MacWhisperPrefs>> prefs_from_export(std::string_view xml) {
  if (xml.empty()) return fail(read_fault("the export is empty"));
  // The reader takes a 32-bit length, so this bound is what makes the cast below lossless.
  if (xml.size() > std::numeric_limits<std::uint32_t>::max()) return fail(read_fault("the export is too large"));
  // XML allows no NUL character, and the property-list reader aborts the program on one in a string.
  if (xml.find('\0') != std::string_view::npos) return fail(read_fault("the export is not an XML property list"));
  // Must come before plist_from_xml: once a very deep tree exists, even freeing it is a problem.
  if (!xml_within_nesting(xml)) return fail(nested_too_deep());
  plist_t raw = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
  // Takes ownership at once, so each return below frees the tree. What the record keeps is copied
  // out of it first.
  const PlistPtr root(raw);
  if (!root) return fail(read_fault("the export is not an XML property list"));
  // The text's count is of tags, not of the reader's tree; the conversion recurses over the tree.
  if (!within_nesting(root.get(), 1)) return fail(nested_too_deep());
  if (plist_get_node_type(root.get()) != PLIST_DICT || plist_dict_get_size(root.get()) == 0) return std::nullopt;

  MacWhisperPrefs prefs;
  for (const Json& e : json_entries(root.get(), "globalReplaceList"))
    prefs.replacements.push_back({text_member(e, "original"), text_member(e, "replacement")});
  for (const Json& e : json_entries(root.get(), "dictationPrompts"))
    prefs.prompts.push_back({text_member(e, "id"), text_member(e, "title"), text_member(e, "prompt")});
  for (const Json& e : json_entries(root.get(), "appSpecificPromptApps"))
    prefs.app_prompts.push_back({text_member(e, "bundleIdentifier"), text_member(e, "name"), prompt_id_of(e)});
  // A folder without a boolean isEnabled counts as enabled; only an explicit false turns it off.
  for (const Json& e : json_entries(root.get(), "watchedFolders")) {
    const Json* enabled = member(e, "isEnabled");
    prefs.watched_folders.push_back(
        {without_trailing_slashes(text_member(e, "path")), enabled && enabled->is_boolean() ? enabled->get<bool>() : true});
  }
  // Only a real boolean is taken. With anything else sounds_enabled stays unset, and plan_import
  // then leaves the sound setting as it is.
  if (plist_t sounds = plist_dict_get_item(root.get(), "dictationSoundsEnabled");
      sounds && plist_get_node_type(sounds) == PLIST_BOOLEAN) {
    std::uint8_t v = 0;
    plist_get_bool_val(sounds, &v);
    prefs.sounds_enabled = v != 0;
  }
  return prefs;
}

std::vector<Json> json_entries(plist_t root, std::string_view key) {
  std::vector<Json> out;
  // The lookup needs a NUL-terminated key, which a string_view doesn't promise, hence the
  // temporary string. The array it returns still belongs to root.
  plist_t array = plist_dict_get_item(root, std::string(key).c_str());
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return out;
  const std::uint32_t n = plist_array_get_size(array);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t item = plist_array_get_item(array, i);
    if (plist_get_node_type(item) != PLIST_STRING) {
      out.push_back(to_json_value(item));
      continue;
    }
    // Each JSON text gets the full nesting limit for itself, because the checks on the property
    // list see it as a plain string, whatever it holds.
    if (auto doc = parse_strict_json(string_value(item), max_nesting)) out.push_back(std::move(*doc));
  }
  return out;
}

// Entries already present and folders not found are left out, as they change nothing. The test
// works only because plan_import sets `sounds` and `history_limit_raised_to` solely on a real
// change.
bool changes_settings(const ImportSummary& s) {
  return s.replacements_added > 0 || !s.prompts_added.empty() || !s.app_rules_added.empty() || !s.folders_added.empty() ||
         s.sounds.has_value() || s.history_limit_raised_to.has_value();
}

OrderedJson to_json(const ImportSummary& s) {
  OrderedJson out = OrderedJson::object();
  out["found"] = s.found;
  out["replacements_added"] = s.replacements_added;
  out["replacements_already_here"] = s.replacements_already_here;
  out["prompts_added"] = s.prompts_added;
  out["app_rules_added"] = s.app_rules_added;
  out["folders_added"] = s.folders_added;
  out["folders_not_on_this_mac"] = s.folders_not_on_this_mac;
  out["sounds"] = or_null(s.sounds);
  out["history_limit_raised_to"] = or_null(s.history_limit_raised_to);
  return out;
}

// The lists follow one pattern: gather the keys already in the settings, skip each entry whose key
// is known, and record the key of each one added. Entries already in the settings therefore win
// over imported ones, and the first of two imported duplicates wins. Planning again on the result,
// with the same folders on disk, adds nothing.
std::pair<settings::AppSettings, ImportSummary> plan_import(const settings::AppSettings& settings,
                                                            const MacWhisperPrefs& prefs) {
  settings::AppSettings out = settings;
  ImportSummary summary;
  summary.found = true;

  std::unordered_set<std::string> replacement_keys;
  replacement_keys.reserve(out.word_replacements.size() + prefs.replacements.size());
  for (const auto& r : out.word_replacements) replacement_keys.insert(key_of(r.from));
  std::size_t added = 0, already_here = 0;
  for (const auto& r : prefs.replacements) {
    const std::string_view original = trim_unicode_space(r.original);
    const std::string_view replacement = trim_unicode_space(r.replacement);
    if (original.empty()) continue;
    // A pair that writes its own text back changes nothing.
    if (original == replacement || !replacement_keys.insert(text::to_lower(original)).second) {
      ++already_here;
      continue;
    }
    out.word_replacements.push_back({std::string(original), std::string(replacement)});
    ++added;
  }
  summary.replacements_added = count(added);
  summary.replacements_already_here = count(already_here);

  std::unordered_set<std::string> prompt_ids;
  prompt_ids.reserve(out.post_process_prompts.size() + prefs.prompts.size());
  for (const auto& p : out.post_process_prompts) prompt_ids.insert(p.id);
  for (const auto& p : prefs.prompts) {
    std::string id = imported_prompt_id(p.id);
    // A blank prompt is left out and its id stays unknown, so an app rule that names it falls back
    // to plain dictation below.
    if (is_unicode_blank(p.prompt) || prompt_ids.contains(id)) continue;
    std::string title(trim_unicode_space(p.title));
    if (title.empty()) title = kUntitledPrompt;
    // The stored name carries the suffix, while the summary lists the bare title.
    out.post_process_prompts.push_back({id, fmt::format("{}{}", title, kPromptNameSuffix), p.prompt});
    // The app rules below look ids up in this set, so it has to hold the new prompts as well as
    // the old ones by then.
    prompt_ids.insert(std::move(id));
    summary.prompts_added.push_back(std::move(title));
  }

  std::unordered_set<std::string> rule_keys;
  rule_keys.reserve(out.app_rules.size() + prefs.app_prompts.size());
  for (const auto& r : out.app_rules) rule_keys.insert(text::to_lower(r.bundle_id));
  for (const auto& a : prefs.app_prompts) {
    const std::string_view bundle_id = trim_unicode_space(a.bundle_identifier);
    // Bundle identifiers are compared without regard to case but stored as written. An app that
    // already has a rule keeps it, even if the import names another prompt.
    if (bundle_id.empty() || !rule_keys.insert(text::to_lower(bundle_id)).second) continue;
    std::string name(trim_unicode_space(a.name));
    if (name.empty()) name = bundle_id;
    settings::AppRule rule;
    rule.bundle_id = std::string(bundle_id);
    rule.name = name;
    // The starting style, kept unless the app's prompt is found. A rule is so never left pointing
    // at a prompt that the settings lack.
    rule.style = settings::AppStyle::as_spoken;
    if (a.prompt_id)
      if (std::string id = imported_prompt_id(*a.prompt_id); prompt_ids.contains(id)) {
        rule.style = settings::AppStyle::formatted;
        rule.prompt_id = std::move(id);
      }
    out.app_rules.push_back(std::move(rule));
    summary.app_rules_added.push_back(std::move(name));
  }

  std::unordered_set<std::string> folder_paths;
  folder_paths.reserve(out.watched_folders.size() + prefs.watched_folders.size());
  // Paths are compared exactly, case included, unlike the keys above.
  for (const auto& f : out.watched_folders) folder_paths.insert(f.path);
  std::size_t not_here = 0;
  for (const auto& f : prefs.watched_folders) {
    // Watched already comes first, so a watched folder missing on disk is not counted as missing.
    if (f.path.empty() || folder_paths.contains(f.path)) continue;
    if (!is_folder_here(f.path)) {
      ++not_here;
      continue;
    }
    // The enabled flag is carried over, so a folder switched off there is added switched off.
    out.watched_folders.push_back({f.path, std::string(kFolderFormat), f.enabled});
    folder_paths.insert(f.path);
    summary.folders_added.push_back(folder_display_name(f.path));
  }
  summary.folders_not_on_this_mac = count(not_here);

  // An equal value is not reported, so a present `sounds` in the summary always means a change.
  if (prefs.sounds_enabled && *prefs.sounds_enabled != out.audio_feedback) {
    out.audio_feedback = *prefs.sounds_enabled;
    summary.sounds = out.audio_feedback;
  }
  // Applies whatever the preferences hold, even when all their lists are empty: a limit of 10
  // becomes 50, while 50 or more stays.
  if (out.history_limit < kLeastHistoryLimit) {
    out.history_limit = kLeastHistoryLimit;
    summary.history_limit_raised_to = static_cast<std::uint32_t>(kLeastHistoryLimit);
  }
  return {std::move(out), std::move(summary)};
}

std::string folder_display_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // Walks the components and remembers the last that is neither empty nor ".", so "/a/b/./" is
  // listed as "b". Running while pos equals the length only yields a harmless empty component
  // after a trailing slash.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    pos = end + 1;
  }
  // ".." names no folder by itself, and "/" has no component at all, so both cases show the whole
  // path.
  if (last.empty() || last == "..") return std::string(path);
  return std::string(last);
}

}  // namespace vorsaline::macwhisper_import
