/*
 * Tests the generic JSON codec on a made-up record, so that its rules are pinned without the
 * settings types. A record's table lists its fields in order and supplies a default instance;
 * reading starts from those defaults and fills in what the JSON holds, by key from an object or by
 * position from an array. Reads return either a value or an error text, and the tests compare that
 * text word for word. Writing and type description go through the same table.
 */
#include "src/base/record_codec.h"

#include <gtest/gtest.h>

namespace vorsaline::codec {
namespace src_settings_record_codec_test {
namespace {

// A small record with every kind of member, to test the generic rules apart from the settings.
struct Sample {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  float gain = 0.5f;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

// The argument carries only a type, so the table can be looked up without a Sample at hand. The
// order of the entries matters: it is the order of writing and the position of each field in an
// array. Only name is required; the others fall back to what the factory returns, such as 7 for
// count.
const RecordTable<Sample>& record_table(std::type_identity<Sample>) {
  static const RecordTable<Sample> t{"Sample",
                                     "A sample.",
                                     [] { return Sample{}; },
                                     {
                                         field<&Sample::name>("name", "Its name.", Presence::required),
                                         field<&Sample::count>("count"),
                                         field<&Sample::note>("note"),
                                         field<&Sample::gain>("gain"),
                                         field<&Sample::tags>("tags"),
                                     }};
  return t;
}

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
Json j(std::string_view text) { return *parse_json(text); }

// Errors are built from these descriptions, so a string shows only its length: a key pasted in the
// wrong place does not end up in a message. Numbers are described from the parsed value, not the
// source text, which is why 1e3 appears as 1000.0.
TEST(RecordCodec, FoundValuesAreDescribedWithoutStringContent) {
  struct Case {
    const char* json;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e3", "floating point `1000.0`"},
      {"\"sk-SECRET\"", "string of 9 bytes"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_found(j(c.json)), c.found) << c.json;
}

// An integer out of range is an "invalid value", while another kind of JSON value is an "invalid
// type". 5.0 is refused for u32 although it is whole, because the kind decides and not the amount.
TEST(RecordCodec, ScalarReadersKeepIntegerAndFloatKindsApart) {
  struct Case {
    const char* json;
    const char* expect_error;  // nullptr: reads
  };
  const Case u32_cases[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"5e0", "invalid type: floating point `5.0`, expected u32"},
      {"\"5\"", "invalid type: string of 1 byte, expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : u32_cases) {
    auto r = Codec<std::uint32_t>::read(j(c.json));
    if (c.expect_error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.expect_error);
    } else {
      EXPECT_TRUE(r) << c.json;
    }
  }
  EXPECT_EQ(*Codec<std::uint16_t>::read(j("65535")), 65535);
  EXPECT_EQ(Codec<std::uint16_t>::read(j("65536")).error(), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(*Codec<std::int64_t>::read(j("-5")), -5);
  // 9223372036854775808 is 2^63, one more than an i64 can hold; the parser still delivers it as an
  // unsigned integer, so the error can quote it exactly.
  EXPECT_EQ(Codec<std::int64_t>::read(j("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(Codec<std::int64_t>::read(j("1.5")).error(), "invalid type: floating point `1.5`, expected i64");
  // Floats take any number, integers included.
  EXPECT_EQ(*Codec<float>::read(j("1")), 1.0f);
  EXPECT_EQ(*Codec<double>::read(j("-3")), -3.0);
  EXPECT_EQ(Codec<double>::read(j("true")).error(), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(Codec<bool>::read(j("0")).error(), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(Codec<std::string>::read(j("null")).error(), "invalid type: null, expected a string");
  // Values built in memory may hold a signed integer where a file holds an unsigned one.
  EXPECT_EQ(*Codec<std::uint64_t>::read(Json(std::int64_t{12})), 12u);
}

// Widening 0.1f to double and printing that would give 0.10000000149011612. write_f32 must instead
// pick the shortest digits that still identify the float.
TEST(RecordCodec, FloatsAreWrittenShortestAndKeepTheirDecimalPoint) {
  EXPECT_EQ(write_f32(0.1f).dump(), "0.1");
  EXPECT_EQ(write_f32(1.0f).dump(), "1.0");
  EXPECT_EQ(write_f32(0.7f).dump(), "0.7");
  EXPECT_EQ(write_f32(1e-7f).dump(), "1e-07");
  EXPECT_EQ(Codec<double>::write(0.18).dump(), "0.18");
  // The comparison is exact, not approximate. The list includes a value with no finite decimal
  // form (1/3) and the largest finite float.
  for (float v : {0.1f, 0.3f, 1.0f / 3.0f, 123456.79f, 1e-7f, 3.4028235e38f}) {
    auto back = Codec<float>::read(*parse_json(write_f32(v).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(RecordCodec, RecordFromObject) {
  // The unknown key extra is skipped with all it contains, count and gain are absent and keep 7
  // and 0.5, and null is accepted for note because that member is optional.
  auto r = read_record<Sample>(j(R"({"name":"a","tags":["x"],"extra":{"deep":1},"note":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Sample{"a", 7, std::nullopt, 0.5f, {"x"}}));

  // A key that is present with null is not the same as a missing key: name then fails on its type,
  // and tags does not fall back to its empty default.
  struct Case {
    const char* json;
    const char* error;
  } failures[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","note":false})", "invalid type: boolean `false`, expected a string"},
      {R"("Sample")", "invalid type: string of 6 bytes, expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : failures) {
    auto f = read_record<Sample>(j(c.json));
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error(), c.error) << c.json;
  }
}

// An array may stop early once the required fields are covered; the rest keep their defaults. With
// [] not even name is there, so it fails, and the message quotes the full field count of 5 rather
// than the minimum of 1. A sixth item is an error, unlike an unknown key in an object.
TEST(RecordCodec, RecordFromArrayInFieldOrder) {
  auto full = read_record<Sample>(j(R"(["a", 2, "n", 1.5, ["t"]])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Sample{"a", 2, "n", 1.5f, {"t"}}));
  auto short_one = read_record<Sample>(j(R"(["a", 3])"));
  ASSERT_TRUE(short_one);
  EXPECT_EQ(*short_one, (Sample{"a", 3, std::nullopt, 0.5f, {}}));
  EXPECT_EQ(read_record<Sample>(j("[]")).error(), "invalid length 0, expected struct Sample with 5 elements");
  EXPECT_EQ(read_record<Sample>(j(R"(["a",1,null,1,[],0])")).error(),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read_record<Sample>(j(R"([1])")).error(), "invalid type: integer `1`, expected a string");
}

// An empty optional is written as null and an empty list as [], so no key is left out. Sorting
// changes only the key order, which reading by key does not depend on, so the sorted document
// gives back an equal record.
TEST(RecordCodec, WritesEveryFieldInDeclaredOrderAndSortsForTheStore) {
  Sample s{"b", 1, std::nullopt, 0.25f, {}};
  auto doc = write_record(s);
  EXPECT_EQ(doc.dump(), R"({"name":"b","count":1,"note":null,"gain":0.25,"tags":[]})");
  EXPECT_EQ(to_sorted(doc).dump(), R"({"count":1,"gain":0.25,"name":"b","note":null,"tags":[]})");
  auto back = read_record<Sample>(to_sorted(doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// A refused value returns false and leaves the member as it was, here 9, so one bad field does not
// cost the others. Names are case sensitive: "Count" matches no field, which counts as success and
// changes nothing, even with a string as its value.
TEST(RecordCodec, FieldByFieldReadingForSalvage) {
  Sample s{"a", 7, std::nullopt, 0.5f, {}};
  EXPECT_TRUE(read_field(s, "count", j("9")));
  EXPECT_EQ(s.count, 9u);
  EXPECT_FALSE(read_field(s, "count", j("-9")));
  EXPECT_EQ(s.count, 9u);
  EXPECT_TRUE(read_field(s, "Count", j("\"ignored\"")));
  EXPECT_EQ(s, (Sample{"a", 9, std::nullopt, 0.5f, {}}));
}

// Describing a record a second time adds no second entry; users of the type refer to it by name.
// Field types follow from the member types, so an optional string becomes nullable text.
TEST(RecordCodec, DescriptionIsRegisteredOnce) {
  TypeCollection types;
  auto ref = describe_record<Sample>(types);
  EXPECT_EQ(ref, TypeExpr::named_ref("Sample"));
  describe_record<Sample>(types);
  ASSERT_EQ(types.types().size(), 1u);
  const auto* d = types.find("Sample");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->doc, "A sample.");
  ASSERT_EQ(d->fields.size(), 5u);
  EXPECT_EQ(d->fields[0].name, "name");
  EXPECT_EQ(d->fields[0].doc, "Its name.");
  EXPECT_TRUE(d->fields[0].required);
  EXPECT_EQ(d->fields[1].type, TypeExpr::scalar(TypeExpr::Kind::u32));
  EXPECT_EQ(d->fields[2].type, TypeExpr::nullable_of(TypeExpr::scalar(TypeExpr::Kind::text)));
  EXPECT_EQ(d->fields[4].type, TypeExpr::list_of(TypeExpr::scalar(TypeExpr::Kind::text)));
}

}  // namespace
}  // namespace src_settings_record_codec_test
}  // namespace vorsaline::codec
