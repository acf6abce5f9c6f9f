#pragma once
// The small records that the settings hold in lists and maps: key bindings, word lists, snippets,
// learned words, watched folders, dictation wraps, app rules, prompts, providers and the API-key
// map. Each has one field table (declared order, stored names, missing-member defaults) that
// reading, writing and the type description share.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "src/base/record_codec.h"
#include "src/settings/choices.h"

namespace vorsaline::settings {

// One key binding; the map key under which it is stored is the binding's id.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;  // the chord a reset returns to
  std::string current_binding;  // the chord in force
  bool operator==(const ShortcutBinding&) const = default;
};

// Binding id to binding. Ordered so that written files are stable; the order means nothing.
using BindingMap = std::map<std::string, ShortcutBinding>;

// Puts binding under id; answers the binding it replaced, if any. Every insertion goes through
// here so that a later entry for the same id always wins.
std::optional<ShortcutBinding> bindings_insert(BindingMap& bindings, const std::string& id, ShortcutBinding binding);

struct WordReplacement {
  std::string from;  // what the model keeps hearing
  std::string to;    // what was meant
  bool operator==(const WordReplacement&) const = default;
};

struct VoiceSnippet {
  std::string trigger;
  std::string text;
  bool operator==(const VoiceSnippet&) const = default;
};

struct LearnedWord {
  std::string word;
  std::string heard;
  std::int64_t learned_at = 0;  // Unix seconds
  bool operator==(const LearnedWord&) const = default;
};

// A folder whose new media files are transcribed (watched by history and media transcription).
struct WatchedFolder {
  std::string path;
  std::string format = "txt";  // txt, md, srt or vtt
  bool enabled = true;
  bool operator==(const WatchedFolder&) const = default;
};

struct DictationWrap {
  bool enabled = true;
  std::string before;
  std::string after;
  std::uint32_t min_words = 0;  // 0: no condition, for all three
  std::uint32_t min_characters = 0;
  std::uint32_t min_seconds = 0;
  WrapApps apps_mode = WrapApps::any;
  std::vector<std::string> apps;
  bool operator==(const DictationWrap&) const = default;
};

struct AppRule {
  std::string bundle_id;  // matched without regard to letter case
  std::string name;       // shown only, never matched
  AppStyle style = AppStyle::default_;
  std::optional<std::string> prompt_id;  // none: the prompt selected in the settings
  bool operator==(const AppRule&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;  // "${output}" marks where the transcript goes
  bool operator==(const LLMPrompt&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  bool requires_api_key = true;
  bool operator==(const PostProcessProvider&) const = default;
};

struct TranscriptionProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  bool requires_api_key = true;
  std::string default_model;
  std::vector<std::string> models;
  bool operator==(const TranscriptionProvider&) const = default;
};

// Provider id to API key; an empty key means none. The values are secrets: nothing here prints
// them, and debug_text() of the settings shows them redacted.
struct SecretMap {
  std::map<std::string, std::string> keys;

  // The key of a provider, empty when there is none.
  const std::string& key(const std::string& provider_id) const;
  std::size_t non_empty_count() const;
  bool operator==(const SecretMap&) const = default;
};

// Provider id to model name.
using ModelMap = std::map<std::string, std::string>;

const codec::RecordTable<ShortcutBinding>& record_table(std::type_identity<ShortcutBinding>);
const codec::RecordTable<WordReplacement>& record_table(std::type_identity<WordReplacement>);
const codec::RecordTable<VoiceSnippet>& record_table(std::type_identity<VoiceSnippet>);
const codec::RecordTable<LearnedWord>& record_table(std::type_identity<LearnedWord>);
const codec::RecordTable<WatchedFolder>& record_table(std::type_identity<WatchedFolder>);
const codec::RecordTable<DictationWrap>& record_table(std::type_identity<DictationWrap>);
const codec::RecordTable<AppRule>& record_table(std::type_identity<AppRule>);
const codec::RecordTable<LLMPrompt>& record_table(std::type_identity<LLMPrompt>);
const codec::RecordTable<PostProcessProvider>& record_table(std::type_identity<PostProcessProvider>);
const codec::RecordTable<TranscriptionProvider>& record_table(std::type_identity<TranscriptionProvider>);

// Reading, writing and describing a record or a list of records, for the settings store and for
// command arguments alike.
template <typename T>
Result<T> read_value(const Json& value) {
  return codec::Codec<T>::read(value);
}

template <typename T>
OrderedJson write_value(const T& value) {
  return codec::Codec<T>::write(value);
}

}  // namespace vorsaline::settings

namespace vorsaline::codec {

// A SecretMap is read and written as a plain map of texts and described as the named type
// SecretMap, a map from text to text.
template <>
struct Codec<settings::SecretMap> {
  static Result<settings::SecretMap> read(const Json& v);
  static OrderedJson write(const settings::SecretMap& v);
  static TypeExpr describe(TypeCollection& c);
};

}  // namespace vorsaline::codec
