/*
 * Holds the type descriptions given to the page against the command table, the settings record's
 * field tables and the JSON that the core writes. Most checks go through the shared registry
 * behind ipc_types(); tests that need the command records call commands::add_record_types first.
 * Values are tested by parsing a type's notation and converting a sample with it, while names and
 * their order are compared as lists. The duplicate check uses a registry of its own, so its sample
 * type does not reach the shared one.
 */
#include "src/ipc/type_registry.h"

#include <set>

#include <gtest/gtest.h>

#include "src/base/record_codec.h"
#include "src/commands/record_types.h"
#include "src/ipc/command_table.h"
#include "src/ipc/dispatcher.h"
#include "src/managers/history.h"
#include "src/managers/model/model_info.h"
#include "src/settings/app_settings.h"
#include "src/transcript_export.h"

namespace vorsaline::ipc {
namespace src_ipc_type_registry_test {
namespace {

// Follows the chain of inner types down to the end and keeps only named ones, so "DictationWrap[]
// | null" adds DictationWrap and nothing for the list or the null around it.
void collect(const TypeDescription& t, std::set<std::string>& out) {
  if (t.kind == TypeDescription::Kind::named) out.insert(t.name);
  if (t.inner) collect(*t.inner, out);
}

TEST(TypeRegistry, EveryReferencedTypeIsDescribed) {
  commands::add_record_types();
  std::set<std::string> refs;
  for (const auto& d : describe_commands()) {
    for (const auto& p : d.parameters) collect(p.type, refs);
    collect(d.result, refs);
  }
  for (const auto& e : typed_events()) refs.insert(std::string(e.payload_type));
  // Types reached through fields and variants, to a fixed point.
  std::set<std::string> seen;
  // Names enter seen only from refs, so equal sizes mean that each one has been visited. If one
  // name's fields bring in one new name, the sizes are 1 and 2 and another round follows.
  while (seen.size() < refs.size()) {
    // The round walks a copy, so names added by collect wait for the next round instead of joining
    // the one under way.
    for (const auto& name : std::set<std::string>(refs)) {
      // Skipping visited names also lets types that refer to each other come to an end.
      if (!seen.insert(name).second) continue;
      const auto* t = ipc_types().find(name);
      // Must stop the test, because the description is dereferenced right after.
      ASSERT_NE(t, nullptr) << name << " is referenced but not described";
      for (const auto& f : t->fields) collect(f.type, refs);
      for (const auto& v : t->variants)
        for (const auto& f : v.fields) collect(f.type, refs);
    }
  }
}

// The type must be valid notation, because the parsed result is used without a check. The value
// may be anything.
Result<Json> convert(const char* type, Json v) { return convert_argument(v, *parse_type_notation(type)); }

TEST(TypeRegistry, ConvertsTheShapesThePageSends) {
  commands::add_record_types();
  // An Engine is chosen by its kind key, with the other fields beside it. A ModelSource is chosen
  // by the one key that wraps its fields, so "Url" as a bare string fails while "Local", which has
  // no fields, passes. One bad item refuses a whole list.
  struct Case {
    const char* type;
    Json value;
    bool ok;
  } cases[] = {
      // internally tagged
      {"Engine", {{"kind", "api"}, {"provider_id", "openai"}, {"model", "whisper-1"}}, true},
      {"Engine", {{"kind", "local"}, {"model_id", "parakeet"}}, true},
      {"Engine", {{"kind", "local"}}, false},
      {"Engine", {{"kind", "cloud"}, {"model_id", "x"}}, false},
      {"Engine", "local", false},
      // externally tagged with fields, and a unit variant as a plain string
      {"ModelSource", {{"Url", {{"url", "https://example.org/m.gguf"}, {"sha256", nullptr}}}}, true},
      {"ModelSource", {{"HuggingFace", {{"repo_id", "org/repo"}, {"revision", "main"}}}}, true},
      {"ModelSource", "Local", true},
      {"ModelSource", "Url", false},
      // enumerations travel as their names, with no underscore before digits
      {"ModelUnloadTimeout", "min2", true},
      {"ModelUnloadTimeout", "min_2", false},
      {"RecordingRetentionPeriod", "weeks2", true},
      // every field of a wrap may be absent
      {"DictationWrap", Json::object(), true},
      {"DictationWrap", {{"min_words", -1}}, false},
      {"WordReplacement[]", Json::array({{{"from", "git hub"}, {"to", "GitHub"}}}), true},
      {"WordReplacement[]", Json::array({{{"from", "git hub"}}}), false},
      {"AppRule[]", Json::array({{{"bundle_id", "code"}, {"style", "as_spoken"}}}), true},
      {"AppRule[]", Json::array({{{"bundle_id", "code"}, {"style", "loud"}}}), false},
      {"SecretMap", {{"openai", "sk-1"}}, true},
      {"SecretMap", {{"openai", 1}}, false},
  };
  for (const auto& c : cases) {
    auto r = convert(c.type, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.type << " " << c.value.dump() << " -> " << (r ? r->dump() : r.error());
  }
}

// The settings record's own field tables describe the same choice and list types that the page
// interface declares; the two must never drift apart.
TEST(TypeRegistry, AgreesWithTheSettingsRecordsFieldTables) {
  codec::TypeCollection types;
  settings::describe_app_settings(types);
  // Counts the comparisons made, so the test cannot pass merely because the loop found nothing to
  // compare.
  int compared = 0;
  for (const auto& t : types.types()) {
    const auto* ipc = ipc_types().find(t.name);
    ASSERT_NE(ipc, nullptr) << t.name << " is in the settings record but not in the page interface";
    if (t.form == codec::TypeDescription::Form::choice) {
      std::vector<std::string> a, b;
      for (const auto& v : t.variants) a.push_back(v.name);
      for (const auto& v : ipc->variants) b.push_back(v.name);
      // The lists are compared in order, so the same variants in another sequence count as a
      // difference.
      EXPECT_EQ(a, b) << t.name;
      ++compared;
    } else if (t.form == codec::TypeDescription::Form::record && t.name != "AppSettings") {
      // Only field names and their order are compared here, not the field types. AppSettings is
      // left out and gets looser checks after the loop.
      std::vector<std::string> a, b;
      for (const auto& f : t.fields) a.push_back(f.name);
      for (const auto& f : ipc->fields) b.push_back(f.name);
      EXPECT_EQ(a, b) << t.name;
      ++compared;
    }
  }
  EXPECT_GT(compared, 10);
  const auto* app = ipc_types().find("AppSettings");
  ASSERT_NE(app, nullptr);
  EXPECT_GT(app->fields.size(), 80u);
  // An empty object converts, so no settings field is required. A field that is present must still
  // be valid, as the next check shows.
  EXPECT_TRUE(convert_argument(Json::object(), *parse_type_notation("AppSettings")));
  EXPECT_FALSE(convert_argument(Json{{"paste_method", "telepathy"}}, *parse_type_notation("AppSettings")));
}

// The records whose owners describe them from their field tables: what the page is told about
// each is exactly what the core writes, key for key and in order.
TEST(TypeRegistry, RecordsFromFieldTablesAreDescribedAsTheyAreWritten) {
  commands::add_record_types();
  // OrderedJson keeps keys in the order they were written; a sorting JSON type would lose the very
  // order that is compared here.
  auto keys = [](const OrderedJson& written) {
    std::vector<std::string> out;
    for (const auto& [key, value] : written.items()) out.push_back(key);
    return out;
  };
  auto names = [](const std::vector<FieldDescription>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.name);
    return out;
  };
  models::ModelInfo model;
  model.source = models::UrlSource{"https://example.org/m.gguf", std::nullopt};
  struct Case {
    const char* type;
    OrderedJson written;
  } cases[] = {
      {"ModelInfo", models::to_json(model)},
      {"HistoryEntry", to_json(HistoryEntry{})},
      {"TimedSegment", to_json(TimedSegment{})},
  };
  for (const auto& c : cases) {
    const auto* t = ipc_types().find(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_EQ(keys(c.written), names(t->fields)) << c.type;
  }
  const auto* source = ipc_types().find("ModelSource");
  ASSERT_NE(source, nullptr);
  // Must stop the test on another count, since the variants are indexed below: 0 is Url, 1 is
  // HuggingFace and 2 is Local.
  ASSERT_EQ(source->variants.size(), 3u);
  EXPECT_EQ(keys(models::to_json(model)["source"]["Url"]), names(source->variants[0].fields));
  model.source = models::HuggingFaceSource{"org/repo", "main"};
  EXPECT_EQ(keys(models::to_json(model)["source"]["HuggingFace"]), names(source->variants[1].fields));
  model.source = models::LocalSource{};
  // A variant without fields is written as its bare name, so the source itself is a string here
  // and has no object inside to take keys from.
  EXPECT_EQ(models::to_json(model)["source"], source->variants[2].name);
  EXPECT_TRUE(source->variants[2].fields.empty());
}

TEST(TypeRegistry, AnAudioDeviceIndexIsAString) {
  EXPECT_TRUE(convert("AudioDevice", {{"index", "3"}, {"name", "USB"}, {"is_default", false}}));
  // A number is not turned into a string, so the page has to send the index as "3".
  EXPECT_FALSE(convert("AudioDevice", {{"index", 3}, {"name", "USB"}, {"is_default", false}}));
}

TEST(TypeRegistry, ADuplicateDescriptionIsRefused) {
  TypeRegistry r;
  ASSERT_TRUE(r.add(*parse_named_type("X", NamedTypeDescription::Kind::record, "", "a: string")));
  // The second description is identical to the first and is still refused: the name alone decides.
  EXPECT_FALSE(r.add(*parse_named_type("X", NamedTypeDescription::Kind::record, "", "a: string")));
  // A field needs a colon between its name and its type, and a variant's opening brace needs a
  // closing one.
  EXPECT_FALSE(parse_named_type("Y", NamedTypeDescription::Kind::record, "", "a string"));
  EXPECT_FALSE(parse_named_type("Z", NamedTypeDescription::Kind::enumeration, "", "a{b: string"));
}

}  // namespace
}  // namespace src_ipc_type_registry_test
}  // namespace vorsaline::ipc
