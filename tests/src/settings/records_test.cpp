/*
 * Pins the JSON form of the concrete settings records: which fields are required, what the others
 * default to, and the exact error for bad input. Texts go through j and read_value, or through
 * error_of where a failure is expected, and written output is compared as a full string so that a
 * change in key order shows up. Records read from objects or arrays, but maps only from objects.
 * Lists and maps are all or nothing: one bad entry fails the whole value.
 */
#include "src/settings/records.h"

#include <gtest/gtest.h>

namespace vorsaline::settings {
namespace src_settings_records_test {
namespace {

// Bad JSON is recorded as a test failure and replaced by a null value, so the caller carries on
// instead of dereferencing an empty result.
Json j(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : Json();
}

// Returns the error of a read that should fail. If the read succeeds, that is recorded as a
// failure and an empty string comes back, which matches none of the expected messages.
template <typename T>
std::string error_of(std::string_view text) {
  auto r = read_value<T>(j(text));
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

using Bindings = BindingMap;

// One map may mix both record forms. The unknown key later_version_field is ignored, so an entry
// with additional data still loads.
TEST(Records, BindingsFromObjectsAndArrays) {
  auto both = read_value<Bindings>(j(R"({
    "transcribe": ["transcribe", "Transcribe", "d", "option_right", "f5"],
    "cancel": {"id": "cancel", "name": "Cancel", "description": "c", "default_binding": "escape",
               "current_binding": "escape", "later_version_field": 1}
  })"));
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(both->at("transcribe"), (ShortcutBinding{"transcribe", "Transcribe", "d", "option_right", "f5"}));
  EXPECT_EQ(both->at("cancel").current_binding, "escape");

  // The map key is where the program finds a binding; the record's own id is not compared with it.
  auto mismatched = read_value<Bindings>(j(R"({"transcribe": ["cancel","n","d","a","b"]})"));
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(mismatched->at("transcribe").id, "cancel");

  // All five fields are required. A short array reports its length, since it has no names to go
  // by, while an object names the missing field. The valid "ok" entry does not rescue the map that
  // holds the incomplete "cancel".
  EXPECT_EQ(error_of<Bindings>(R"({"transcribe": ["transcribe","n","d","a"]})"),
            "invalid length 4, expected struct ShortcutBinding with 5 elements");
  EXPECT_EQ(error_of<Bindings>(R"({"transcribe": ["transcribe","n","d","a","b","c"]})"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of<Bindings>(
                R"({"ok": ["ok","n","d","a","b"], "cancel": {"id":"cancel","name":"n","description":"d","default_binding":"e"}})"),
            "missing field `current_binding`");
  EXPECT_EQ(error_of<Bindings>(R"({"x": "escape"})"), "invalid type: string of 6 bytes, expected struct ShortcutBinding");
  EXPECT_EQ(error_of<Bindings>(R"([])"), "invalid type: sequence, expected a map");
}

TEST(Records, BindingsInsertReplacesAndHandsBackTheOldOne) {
  BindingMap map;
  ShortcutBinding first{"undo", "Undo", "d", "", ""};
  ShortcutBinding second{"undo", "Undo", "d", "", "ctrl+z"};
  // Nothing was stored under the key yet, so there is no old binding to hand back.
  EXPECT_FALSE(bindings_insert(map, "undo", first));
  auto replaced = bindings_insert(map, "undo", second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, first);
  EXPECT_EQ(map.at("undo"), second);
  EXPECT_EQ(map.size(), 1u);
}

// The array form is accepted on reading only: ["teh","the"] is written back as an object, and the
// unknown key x is gone after the round trip.
TEST(Records, WordListsSnippetsAndLearnedWords) {
  auto words = read_value<std::vector<WordReplacement>>(j(R"([{"from":"kefa","to":"Keffa","x":true},["teh","the"]])"));
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, (std::vector<WordReplacement>{{"kefa", "Keffa"}, {"teh", "the"}}));
  EXPECT_EQ(write_value(*words).dump(), R"([{"from":"kefa","to":"Keffa"},{"from":"teh","to":"the"}])");

  EXPECT_EQ(error_of<std::vector<WordReplacement>>(R"({"from":"a","to":"b"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<std::vector<WordReplacement>>(R"([["a"]])"),
            "invalid length 1, expected struct WordReplacement with 2 elements");
  EXPECT_EQ(error_of<std::vector<VoiceSnippet>>(R"([{"trigger":"sig"}])"), "missing field `text`");
  EXPECT_EQ(error_of<std::vector<VoiceSnippet>>(R"([5])"), "invalid type: integer `5`, expected struct VoiceSnippet");

  // learned_at is signed, so a time before 1970 reads and is written back unchanged.
  auto learned = read_value<std::vector<LearnedWord>>(j(R"([{"word":"Keffa","heard":"kefa","learned_at":-5}])"));
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->at(0).learned_at, -5);
  EXPECT_EQ(write_value(*learned).dump(), R"([{"word":"Keffa","heard":"kefa","learned_at":-5}])");
  // One bad entry fails the whole list.
  EXPECT_EQ(error_of<std::vector<LearnedWord>>(
                R"([{"word":"a","heard":"b","learned_at":1},{"word":"a","heard":"b","learned_at":1.5}])"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(error_of<std::vector<LearnedWord>>(R"([{"word":"a","heard":"b","learned_at":"1"}])"),
            "invalid type: string of 1 byte, expected i64");
  EXPECT_EQ(error_of<std::vector<LearnedWord>>(R"([["a","b"]])"),
            "invalid length 2, expected struct LearnedWord with 3 elements");
}

// Only path is required. ["/b","md"] therefore sets the format and leaves enabled at true, while
// [] and an object without path both fail.
TEST(Records, WatchedFoldersDefaultTheirTrailingFields) {
  auto folders = read_value<std::vector<WatchedFolder>>(j(R"([{"path":"/in"}, ["/a"], ["/b","md"], ["/c","srt",false]])"));
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, (std::vector<WatchedFolder>{{"/in", "txt", true}, {"/a", "txt", true}, {"/b", "md", true},
                                                  {"/c", "srt", false}}));
  EXPECT_EQ(write_value(folders->front()).dump(), R"({"path":"/in","format":"txt","enabled":true})");
  // The default "txt" stands in for an absent key only; an explicit null is still a type error.
  EXPECT_EQ(error_of<std::vector<WatchedFolder>>(R"([{"path":"/in","format":null}])"),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of<std::vector<WatchedFolder>>(R"([[]])"),
            "invalid length 0, expected struct WatchedFolder with 3 elements");
  EXPECT_EQ(error_of<std::vector<WatchedFolder>>(R"([{"format":"md"}])"), "missing field `path`");
  EXPECT_EQ(error_of<std::vector<WatchedFolder>>(R"([true])"),
            "invalid type: boolean `true`, expected struct WatchedFolder");
}

// The first reads cover an empty object and a short array, which both leave the remaining fields
// at the defaults of DictationWrap{}.
TEST(Records, DictationWraps) {
  auto empty = read_value<DictationWrap>(j("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DictationWrap{});
  EXPECT_TRUE(empty->enabled);
  EXPECT_EQ(empty->apps_mode, WrapApps::any);

  // An enum value may be given as its bare name or as an object with that name as the single key
  // and null as its value. 4294967295 is the largest u32, so min_words accepts its whole range.
  auto only = read_value<DictationWrap>(j(R"({"apps_mode":{"only":null},"apps":["Terminal"],"min_words":4294967295})"));
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(only->apps_mode, WrapApps::only);
  EXPECT_EQ(only->min_words, 4294967295u);

  // No field of a wrap is required, so even an empty array reads.
  auto from_array = read_value<DictationWrap>(j(R"([false, "<", ">"])"));
  ASSERT_TRUE(from_array);
  EXPECT_FALSE(from_array->enabled);
  EXPECT_EQ(from_array->after, ">");

  // Variant names are case sensitive, so "Only" is unknown. The long array has nine items for
  // eight fields and fails on its length although the first eight would read.
  struct Case {
    const char* json;
    const char* error;
  } failures[] = {
      {R"([{"apps_mode":"Only"}])", "unknown variant `Only`, expected one of `any`, `only`, `except`"},
      {R"([{"min_words":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"min_words":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"min_words":5.0}])", "invalid type: floating point `5.0`, expected u32"},
      {R"([{"apps":null}])", "invalid type: null, expected a sequence"},
      {R"([[true,"","",0,0,0,"any",[],1]])", "invalid length 9, expected fewer elements in array"},
      {R"(["wrap"])", "invalid type: string of 4 bytes, expected struct DictationWrap"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of<std::vector<DictationWrap>>(c.json), c.error) << c.json;

  // Every member differs from its neighbours, so two swapped fields would change the text. The
  // three minimums are 1, 2 and 3 for that reason.
  DictationWrap w{true, "[", "]", 1, 2, 3, WrapApps::except, {"a"}};
  EXPECT_EQ(write_value(w).dump(),
            R"({"enabled":true,"before":"[","after":"]","min_words":1,"min_characters":2,"min_seconds":3,)"
            R"("apps_mode":"except","apps":["a"]})");
}

TEST(Records, AppRulesAndPrompts) {
  auto rule = read_value<AppRule>(j(R"({"bundle_id":"org.gnome.Terminal"})"));
  ASSERT_TRUE(rule);
  // The enumerator is default_ because default is a C++ keyword; in JSON the name is plain
  // "default". An absent prompt_id is written out as null.
  EXPECT_EQ(*rule, (AppRule{"org.gnome.Terminal", "", AppStyle::default_, std::nullopt}));
  EXPECT_EQ(write_value(*rule).dump(), R"({"bundle_id":"org.gnome.Terminal","name":"","style":"default","prompt_id":null})");
  // Null and an absent key mean the same for prompt_id, as the member is optional. The style uses
  // the object form of an enum value.
  auto with_null = read_value<AppRule>(j(R"({"bundle_id":"x","prompt_id":null,"style":{"formatted":null}})"));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->prompt_id, std::nullopt);
  EXPECT_EQ(with_null->style, AppStyle::formatted);

  EXPECT_EQ(error_of<std::vector<AppRule>>(R"([{"bundle_id":"a"},{"name":"b"}])"), "missing field `bundle_id`");
  EXPECT_EQ(error_of<std::vector<AppRule>>(R"([{"bundle_id":"a","style":"loud"}])"),
            "unknown variant `loud`, expected one of `default`, `as_spoken`, `formatted`");
  EXPECT_EQ(error_of<std::vector<AppRule>>(R"([[]])"), "invalid length 0, expected struct AppRule with 4 elements");
  EXPECT_EQ(error_of<std::vector<LLMPrompt>>(R"([{"id":"p","name":"P"}])"), "missing field `prompt`");
  EXPECT_EQ(error_of<std::vector<LLMPrompt>>(R"([["p","P"]])"),
            "invalid length 2, expected struct LLMPrompt with 3 elements");
}

// The id, label and base_url are required for both kinds of provider. A key is taken to be needed
// unless the JSON says otherwise, while editing the base URL and structured output are off until
// switched on.
TEST(Records, ProvidersDefaultTheirOptionalFields) {
  auto post = read_value<PostProcessProvider>(j(R"({"id":"x","label":"X","base_url":"https://x.test/v1"})"));
  ASSERT_TRUE(post);
  EXPECT_TRUE(post->requires_api_key);
  EXPECT_FALSE(post->allow_base_url_edit);
  EXPECT_FALSE(post->supports_structured_output);
  EXPECT_EQ(post->models_endpoint, std::nullopt);
  EXPECT_EQ(write_value(*post).dump(),
            R"({"id":"x","label":"X","base_url":"https://x.test/v1","allow_base_url_edit":false,)"
            R"("models_endpoint":null,"supports_structured_output":false,"requires_api_key":true})");

  auto stt = read_value<TranscriptionProvider>(j(R"({"id":"x","label":"X","base_url":"u"})"));
  ASSERT_TRUE(stt);
  EXPECT_EQ(stt->default_model, "");
  EXPECT_TRUE(stt->models.empty());
  EXPECT_TRUE(stt->requires_api_key);

  EXPECT_EQ(error_of<std::vector<PostProcessProvider>>(R"([{"id":"x","label":"X"}])"), "missing field `base_url`");
  // Two items leave base_url unfilled. The message counts all seven fields, including the four
  // that have defaults.
  EXPECT_EQ(error_of<std::vector<PostProcessProvider>>(R"([["x","X"]])"),
            "invalid length 2, expected struct PostProcessProvider with 7 elements");
  EXPECT_EQ(error_of<std::vector<TranscriptionProvider>>(R"([["x"]])"),
            "invalid length 1, expected struct TranscriptionProvider with 7 elements");
  EXPECT_EQ(error_of<std::vector<TranscriptionProvider>>(R"([{"id":"x","label":"X","base_url":"u","models":null}])"),
            "invalid type: null, expected a sequence");
}

// Every input places a key in a value that fails to read, either because the key itself sits in
// the wrong place or because a sibling is null. The error may give a type or a length but no part
// of the text.
TEST(Records, KeyMapsNeverQuoteTheirValuesInErrors) {
  const char* inputs[] = {R"("sk-SECRET")", R"({"openai":"sk-SECRET","groq":null})", R"(["sk-SECRET"])",
                          R"({"openai":["sk-SECRET"]})"};
  for (const char* input : inputs) {
    auto r = read_value<SecretMap>(j(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  }
  EXPECT_EQ(error_of<SecretMap>(R"("sk-SECRET")"), "invalid type: string of 9 bytes, expected a map");
  // Ids need not be known, so someone_else is kept. key() gives an empty string for a missing id,
  // just as for one stored empty; the count of 2 covers openai and someone_else and leaves out the
  // empty groq.
  auto ok = read_value<SecretMap>(j(R"({"openai":"sk-1","groq":"","someone_else":"k"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key("openai"), "sk-1");
  EXPECT_EQ(ok->key("missing"), "");
  EXPECT_EQ(ok->non_empty_count(), 2u);
}

// Describing a list also registers its element type, and a record registers the types of its
// fields: AppStyle appears although only the list of AppRule was asked for. SecretMap is
// registered as an alias of a map from names to text, not as a record with fields.
TEST(Records, TypeDescriptions) {
  codec::TypeCollection types;
  codec::Codec<std::vector<LearnedWord>>::describe(types);
  codec::Codec<SecretMap>::describe(types);
  codec::Codec<std::vector<AppRule>>::describe(types);
  const auto* learned = types.find("LearnedWord");
  ASSERT_NE(learned, nullptr);
  EXPECT_TRUE(learned->doc.starts_with("A word the app added to `custom_words` on its own"));
  EXPECT_EQ(learned->fields[1].doc, "What the dictation had written instead.");
  EXPECT_EQ(learned->fields[2].doc, "Unix seconds.");
  EXPECT_EQ(learned->fields[2].type, codec::TypeExpr::scalar(codec::TypeExpr::Kind::i64));
  const auto* secrets = types.find("SecretMap");
  ASSERT_NE(secrets, nullptr);
  EXPECT_EQ(secrets->form, codec::TypeDescription::Form::alias);
  EXPECT_EQ(secrets->aliased.at(0), codec::TypeExpr::map_of(codec::TypeExpr::scalar(codec::TypeExpr::Kind::text)));
  const auto* rule = types.find("AppRule");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->fields[2].type, codec::TypeExpr::named_ref("AppStyle"));
  ASSERT_NE(types.find("AppStyle"), nullptr);
}

}  // namespace
}  // namespace src_settings_records_test
}  // namespace vorsaline::settings
