/*
 * Checks the embedded model catalog and the rules that turn catalog JSON into entries. The first
 * two tests pin the shipped data and the lookups over it, so they change whenever that data does.
 * The others build small documents with model_json, pass them to parse_catalog and, for the
 * derived values, on to build_entries. Parsing reports bad input as an error text that names the
 * field at fault.
 */
#include "src/catalog/catalog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vorsaline::catalog {
namespace src_managers_model_catalog_test {
namespace {

const std::string kRepo = "keffa-computer/";

TEST(CatalogTest, EmbeddedCatalogHasTheEightModelsWithTheirDefaults) {
  const auto& entries = catalog_entries();
  ASSERT_EQ(entries.size(), 8u);
  // The order matters: the loop and the checks after it address entries by position, so moving a
  // model in the catalog breaks them.
  const char* slugs[] = {"parakeet-unified-en-0.6b", "whisper-medium", "parakeet-tdt-0.6b-v3", "whisper-tiny",
                         "whisper-base", "whisper-small", "whisper-large-v3-turbo", "whisper-large-v3"};
  for (std::size_t i = 0; i < 8; ++i) {
    std::string quant = i == 7 ? "Q5_K_M" : "Q8_0";
    // An entry's id is repository, slash, default file name. The default quant is Q8_0 except for
    // the last model, which uses Q5_K_M.
    EXPECT_EQ(entries[i].id, fmt::format("{}{}-gguf/{}-{}.gguf", kRepo, slugs[i], slugs[i], quant));
    EXPECT_EQ(entries[i].engine_type, models::EngineType::Stenari);
    EXPECT_EQ(entries[i].files.size(), i >= 6 ? 5u : 6u);
    // No digest or commit can be checked from here, so none is shipped: downloads use "main".
    for (const auto& f : entries[i].files) EXPECT_FALSE(f.sha256.has_value()) << f.filename;
    EXPECT_EQ(std::get<models::HuggingFaceSource>(entries[i].source).revision, "main");
  }
  EXPECT_TRUE(load_catalog().mirrors.empty());
  EXPECT_EQ(entries[5].files[3].size_bytes, 269751136u);
  EXPECT_FLOAT_EQ(entries[0].accuracy_score, 0.90f);
  EXPECT_FLOAT_EQ(entries[3].speed_score, 1.0f);
  EXPECT_EQ(entries[2].languages.size(), 25u);
  EXPECT_EQ(entries[6].languages.back(), "yue");
  EXPECT_EQ(entries[6].languages.size(), 100u);
  EXPECT_EQ(entries[1].languages.size(), 99u);
  EXPECT_TRUE(entries[0].streaming);
  EXPECT_FALSE(entries[6].translate);
  EXPECT_EQ(entries[0].description, "Fast, accurate live English transcription.");
}

TEST(CatalogTest, RanksAndNonDefaultQuants) {
  // Ranks belong to the id with the default file in it, so the Q4_K_M file of the model ranked
  // second is itself unranked.
  EXPECT_EQ(recommended_rank(kRepo + "parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf"), 1u);
  EXPECT_EQ(recommended_rank(kRepo + "whisper-large-v3-turbo-gguf/whisper-large-v3-turbo-Q8_0.gguf"), 2u);
  EXPECT_EQ(recommended_rank(kRepo + "whisper-large-v3-turbo-gguf/whisper-large-v3-turbo-Q4_K_M.gguf"), kNotRanked);
  EXPECT_EQ(recommended_rank("unknown"), kNotRanked);
  struct Case {
    std::string repo, file;
    // True only when the repository is in the catalog, the file belongs to that repository and it
    // is not the default. Thus Q8_0 counts for whisper-large-v3, whose default is Q5_K_M, while a
    // whisper-small file named under that repository does not.
    bool expected;
  } cases[] = {
      {kRepo + "whisper-large-v3-gguf", "whisper-large-v3-Q8_0.gguf", true},
      {kRepo + "whisper-large-v3-gguf", "whisper-large-v3-Q5_K_M.gguf", false},
      {kRepo + "whisper-large-v3-gguf", "whisper-small-Q4_K_M.gguf", false},
      {kRepo + "whisper-small-gguf", "whisper-small-Q4_K_M.gguf", true},
      {"other/whisper-small-gguf", "whisper-small-Q4_K_M.gguf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_default_quant(c.repo, c.file), c.expected) << c.repo << " " << c.file;
}

// Builds a document with one model. The extra text lands right after the files array inside the
// model object, so it must be empty or start with a comma. Doubled braces are how fmt writes a
// literal brace.
std::string model_json(std::string_view extra, std::string_view files = R"([{"filename":"a-Q8_0.gguf","quant":"Q8_0","size_bytes":10}])",
                       std::string_view caps = R"({"streaming":false,"translate":true,"lang_detect":false})") {
  return fmt::format(R"({{"models":[{{"id":"org/a-gguf","name":"A","description":"d","languages":["en"],"capabilities":{},"files":{}{}}}]}})",
                     caps, files, extra);
}

TEST(CatalogTest, DocumentRules) {
  struct Case {
    std::string name, text;
    bool valid;
    std::string error_part;
  } cases[] = {
      {"no version or date", model_json(""), true, ""},
      {"version 7", R"({"catalog_version":7,"generated_at":"x",)" + model_json("").substr(1), true, ""},
      {"no models", R"({"mirrors":[]})", false, "missing field `models`"},
      {"duplicate key", model_json(R"(,"name":"B")"), false, "duplicate field `name`"},
      {"caps lacking lang_detect", model_json("", R"([])", R"({"streaming":false,"translate":true})"), false,
       "models[0].capabilities: missing field `lang_detect`"},
      {"caps with timestamps", model_json("", R"([])", R"({"streaming":false,"translate":true,"lang_detect":false,"timestamps":"token"})"),
       true, ""},
      {"negative size", model_json("", R"([{"filename":"f","quant":"Q","size_bytes":-1}])"), false, "size_bytes"},
      {"rank above u32", model_json(R"(,"recommended_rank":4294967296)"), false, "recommended_rank"},
      {"score as string", model_json(R"(,"speed_score":"fast")"), false, "speed_score"},
      {"null sha256", model_json("", R"([{"filename":"f","quant":"Q","size_bytes":1,"sha256":null}])"), true, ""},
      {"not JSON", "{\"models\": [", false, "line 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_catalog(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name << ": " << (parsed ? "" : parsed.error());
    if (!parsed && !c.error_part.empty()) {
      // Only a part of the message is compared, so its wording around the field name can change
      // freely.
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

TEST(CatalogTest, EntryDerivation) {
  auto one = [](std::string_view extra, std::string_view files) {
    auto parsed = parse_catalog(model_json(extra, files));
    EXPECT_TRUE(parsed) << parsed.error();
    return build_entries(*parsed).at(0);
  };
  std::string two = R"([{"filename":"a-Q4.gguf","quant":"Q4","size_bytes":1},{"filename":"a-Q8.gguf","quant":"Q8","size_bytes":2}])";
  // A null revision becomes "main", a score of 79 is scaled to 0.79, and the accuracy score that
  // was left out becomes 0. The Q8 file gives the id although it comes second in the list.
  auto e = one(R"(,"revision":null,"default_quant":"Q8","speed_score":79,"recommended":true,"recommended_rank":3)", two);
  EXPECT_EQ(e.id, "org/a-gguf/a-Q8.gguf");
  EXPECT_EQ(std::get<models::HuggingFaceSource>(e.source).revision, "main");
  EXPECT_FLOAT_EQ(e.speed_score, 0.79f);
  EXPECT_FLOAT_EQ(e.accuracy_score, 0.0f);
  EXPECT_EQ(e.recommended_rank, 3u);

  // No file has the quant Q2, so the first file, Q4, becomes the default.
  auto unnamed_default = one(R"(,"revision":"abc","default_quant":"Q2")", two);
  EXPECT_EQ(unnamed_default.id, "org/a-gguf/a-Q4.gguf");
  EXPECT_EQ(std::get<models::HuggingFaceSource>(unnamed_default.source).revision, "abc");
  EXPECT_FALSE(unnamed_default.recommended);

  // A model without files still gives an entry. Its id ends in the slash and default_file()
  // returns null, so callers have to check the pointer before using it.
  auto no_files = one("", "[]");
  EXPECT_EQ(no_files.id, "org/a-gguf/");
  EXPECT_EQ(no_files.default_file(), nullptr);
}

}  // namespace
}  // namespace src_managers_model_catalog_test
}  // namespace vorsaline::catalog
