/*
 * Ties the settings' record types to the codec: each record_table overload pairs stored member
 * names with C++ members, along with description texts and required marks. A table is built on the
 * first call for its type and then shared by reference for the rest of the process. Beside the
 * tables stand small helpers for the binding and secret maps, and a codec that lets SecretMap
 * travel as its bare inner map.
 */
#include "src/settings/records.h"

namespace vorsaline::settings {

using codec::field;
using codec::Presence;
using codec::RecordTable;

// Inserts or replaces, and answers the binding that was displaced. Putting X and then Y under the
// same new id answers absent the first time and X the second, with Y left in the map. The map key
// is the id argument; it is not compared with the id inside the binding.
std::optional<ShortcutBinding> bindings_insert(BindingMap& bindings, const std::string& id, ShortcutBinding binding) {
  auto it = bindings.find(id);
  if (it == bindings.end()) {
    bindings.emplace(id, std::move(binding));
    return std::nullopt;
  }
  // exchange moves the old binding out before the new one is moved in, so the caller receives the
  // old one whole.
  return std::exchange(it->second, std::move(binding));
}

// An unknown provider and one with an empty key look the same to the caller. The reference points
// into the map when the provider is found, so it must not be used after that entry is erased or
// the SecretMap is gone.
const std::string& SecretMap::key(const std::string& provider_id) const {
  // Static because a reference to it is returned and has to outlive the call.
  static const std::string none;
  auto it = keys.find(provider_id);
  return it == keys.end() ? none : it->second;
}

// Entries with an empty value are placeholders and do not count: {a: "", b: "x"} gives 1.
std::size_t SecretMap::non_empty_count() const {
  std::size_t n = 0;
  for (const auto& [id, value] : keys)
    if (!value.empty()) ++n;
  return n;
}

// The argument carries no data; its type alone selects the overload. Keeping the function in the
// record's own namespace lets argument-dependent lookup find it from the codec's namespace. The
// local static is initialised once even when several threads make the first call together, and the
// same holds for the tables below.
const RecordTable<ShortcutBinding>& record_table(std::type_identity<ShortcutBinding>) {
  static const RecordTable<ShortcutBinding> t{
      "ShortcutBinding",
      "",
      [] { return ShortcutBinding{}; },
      {
          field<&ShortcutBinding::id>("id", "", Presence::required),
          field<&ShortcutBinding::name>("name", "", Presence::required),
          field<&ShortcutBinding::description>("description", "", Presence::required),
          field<&ShortcutBinding::default_binding>("default_binding", "", Presence::required),
          field<&ShortcutBinding::current_binding>("current_binding", "", Presence::required),
      }};
  return t;
}

// Both halves are required, since a correction without its source or its target has no meaning.
const RecordTable<WordReplacement>& record_table(std::type_identity<WordReplacement>) {
  static const RecordTable<WordReplacement> t{
      "WordReplacement",
      "One literal correction: what the model keeps hearing, and what was meant.",
      [] { return WordReplacement{}; },
      {
          field<&WordReplacement::from>("from", "", Presence::required),
          field<&WordReplacement::to>("to", "", Presence::required),
      }};
  return t;
}

// The quoted names are the stored form, separate from the C++ members: a member can be renamed
// freely, but changing "trigger" or "text" here would no longer match snippets already saved.
const RecordTable<VoiceSnippet>& record_table(std::type_identity<VoiceSnippet>) {
  static const RecordTable<VoiceSnippet> t{
      "VoiceSnippet",
      "A spoken trigger and the text it stands for (`snippets`).",
      [] { return VoiceSnippet{}; },
      {
          field<&VoiceSnippet::trigger>("trigger", "", Presence::required),
          field<&VoiceSnippet::text>("text", "", Presence::required),
      }};
  return t;
}

// "word" is the corrected spelling and "heard" the text it replaced, so swapping them would
// reverse the record's meaning. learned_at counts seconds, whereas the store's aside file names
// use milliseconds: 1700000000 here is 1700000000000 there.
const RecordTable<LearnedWord>& record_table(std::type_identity<LearnedWord>) {
  static const RecordTable<LearnedWord> t{
      "LearnedWord",
      "A word the app added to `custom_words` on its own, after the person fixed it in the text a dictation pasted "
      "(`learned_words`). Kept so the settings window can say which words were learned, and from what.",
      [] { return LearnedWord{}; },
      {
          field<&LearnedWord::word>("word", "", Presence::required),
          field<&LearnedWord::heard>("heard", "What the dictation had written instead.", Presence::required),
          field<&LearnedWord::learned_at>("learned_at", "Unix seconds.", Presence::required),
      }};
  return t;
}

// Only the path is marked required. format and enabled start from whatever WatchedFolder{} gives
// them, so changing the initialisers in the struct changes the starting values here too.
const RecordTable<WatchedFolder>& record_table(std::type_identity<WatchedFolder>) {
  static const RecordTable<WatchedFolder> t{
      "WatchedFolder",
      "What the person set up.",
      [] { return WatchedFolder{}; },
      {
          field<&WatchedFolder::path>("path", "", Presence::required),
          field<&WatchedFolder::format>("format", "The extension the transcripts are written with: txt, md, srt or vtt."),
          field<&WatchedFolder::enabled>("enabled"),
      }};
  return t;
}

// No field is marked required, so the record made by DictationWrap{} has to make sense by itself.
// A new condition should likewise get an initial value that leaves existing wraps behaving as
// before.
const RecordTable<DictationWrap>& record_table(std::type_identity<DictationWrap>) {
  static const RecordTable<DictationWrap> t{"DictationWrap",
                                            "",
                                            [] { return DictationWrap{}; },
                                            {
                                                field<&DictationWrap::enabled>("enabled"),
                                                field<&DictationWrap::before>("before"),
                                                field<&DictationWrap::after>("after"),
                                                field<&DictationWrap::min_words>("min_words"),
                                                field<&DictationWrap::min_characters>("min_characters"),
                                                field<&DictationWrap::min_seconds>("min_seconds"),
                                                field<&DictationWrap::apps_mode>("apps_mode"),
                                                field<&DictationWrap::apps>("apps"),
                                            }};
  return t;
}

// bundle_id is the one required member, because it ties the rule to its application; the name,
// style and prompt do not identify it.
const RecordTable<AppRule>& record_table(std::type_identity<AppRule>) {
  static const RecordTable<AppRule> t{"AppRule",
                                      "",
                                      [] { return AppRule{}; },
                                      {
                                          field<&AppRule::bundle_id>("bundle_id", "", Presence::required),
                                          field<&AppRule::name>("name"),
                                          field<&AppRule::style>("style"),
                                          field<&AppRule::prompt_id>("prompt_id"),
                                      }};
  return t;
}

const RecordTable<LLMPrompt>& record_table(std::type_identity<LLMPrompt>) {
  static const RecordTable<LLMPrompt> t{"LLMPrompt",
                                        "",
                                        [] { return LLMPrompt{}; },
                                        {
                                            field<&LLMPrompt::id>("id", "", Presence::required),
                                            field<&LLMPrompt::name>("name", "", Presence::required),
                                            field<&LLMPrompt::prompt>("prompt", "", Presence::required),
                                        }};
  return t;
}

// The id, label and base address are required; the flags and the models endpoint are not.
// TranscriptionProvider repeats several of these fields in a table of its own, so a change to a
// shared field has to be made in both.
const RecordTable<PostProcessProvider>& record_table(std::type_identity<PostProcessProvider>) {
  static const RecordTable<PostProcessProvider> t{
      "PostProcessProvider",
      "",
      [] { return PostProcessProvider{}; },
      {
          field<&PostProcessProvider::id>("id", "", Presence::required),
          field<&PostProcessProvider::label>("label", "", Presence::required),
          field<&PostProcessProvider::base_url>("base_url", "", Presence::required),
          field<&PostProcessProvider::allow_base_url_edit>("allow_base_url_edit"),
          field<&PostProcessProvider::models_endpoint>("models_endpoint"),
          field<&PostProcessProvider::supports_structured_output>("supports_structured_output"),
          field<&PostProcessProvider::requires_api_key>("requires_api_key"),
      }};
  return t;
}

// Differs from the post-processing table in carrying default_model and a list of models in place
// of models_endpoint and supports_structured_output.
const RecordTable<TranscriptionProvider>& record_table(std::type_identity<TranscriptionProvider>) {
  static const RecordTable<TranscriptionProvider> t{
      "TranscriptionProvider",
      "",
      [] { return TranscriptionProvider{}; },
      {
          field<&TranscriptionProvider::id>("id", "", Presence::required),
          field<&TranscriptionProvider::label>("label", "", Presence::required),
          field<&TranscriptionProvider::base_url>("base_url", "", Presence::required),
          field<&TranscriptionProvider::allow_base_url_edit>("allow_base_url_edit"),
          field<&TranscriptionProvider::requires_api_key>("requires_api_key"),
          field<&TranscriptionProvider::default_model>("default_model"),
          field<&TranscriptionProvider::models>("models"),
      }};
  return t;
}

}  // namespace vorsaline::settings

namespace vorsaline::codec {

using Keys = std::map<std::string, std::string>;

// The stored form has no "keys" member around the entries: provider ids sit at the top level.
// Errors from the inner map are passed on unchanged.
Result<settings::SecretMap> Codec<settings::SecretMap>::read(const Json& v) {
  auto keys = Codec<Keys>::read(v);
  if (!keys) return fail(keys.error());
  return settings::SecretMap{std::move(*keys)};
}

// Has to stay the mirror of read: a wrapper added on one side only would make saved maps
// unreadable.
OrderedJson Codec<settings::SecretMap>::write(const settings::SecretMap& v) { return Codec<Keys>::write(v.keys); }

// Describes SecretMap as a named alias of the string map, so the type keeps its own name in the
// description although its JSON is that of the plain map. The inner map is described through the
// collection handed to the callback.
TypeExpr Codec<settings::SecretMap>::describe(TypeCollection& c) {
  return c.reference("SecretMap", [](TypeCollection& inner) {
    TypeDescription d;
    d.form = TypeDescription::Form::alias;
    d.aliased.push_back(Codec<Keys>::describe(inner));
    return d;
  });
}

}  // namespace vorsaline::codec
