/*
 * Turns entries of the built-in catalog into model rows and checks how these are named, written as
 * JSON and ordered for display. A row comes from catalog_model_info, given an entry, one of its
 * files and a download status, and then goes to to_json or sort_for_display. The expected sizes,
 * scores, names and order are those of the real catalog, so an edit to its data can call for new
 * values here. Model sources are also read back from JSON.
 */
#include "src/managers/model/model_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/catalog/catalog.h"

namespace vorsaline::models {
namespace src_managers_model_info_test {
namespace {

// Returns a reference into catalog_entries(), so that list has to outlive the caller's use of it.
// An entry before the match with another kind of source would make std::get throw.
const catalog::CatalogEntry& entry(std::string_view slug) {
  for (const auto& e : catalog::catalog_entries())
    if (std::get<HuggingFaceSource>(e.source).repo_id == "keffa-computer/" + std::string(slug) + "-gguf") return e;
  throw std::runtime_error("no such entry");
}

// Gives nullptr for a quantisation the entry lacks; the tests pass the result on unchecked, so q
// must be one it lists.
const catalog::QuantFile* quant(const catalog::CatalogEntry& e, std::string_view q) {
  for (const auto& f : e.files)
    if (f.quant == q) return &f;
  return nullptr;
}

TEST(ModelInfoTest, DefaultRowOfWhisperSmallAsJson) {
  const auto& e = entry("whisper-small");
  OrderedJson j = to_json(catalog_model_info(e, e.default_file(), {}));
  EXPECT_EQ(j["id"], "keffa-computer/whisper-small-gguf/whisper-small-Q8_0.gguf");
  EXPECT_EQ(j["name"], "Whisper Small");
  EXPECT_EQ(j["filename"], "whisper-small-Q8_0.gguf");
  EXPECT_EQ(j["size_mb"], 257);
  EXPECT_EQ(j["engine_type"], "Stenari");
  EXPECT_EQ(j["supported_languages"].size(), 99u);
  EXPECT_EQ(j["source"].dump(), R"({"HuggingFace":{"repo_id":"keffa-computer/whisper-small-gguf","revision":"main"}})");
  // Compared as text because 0.8f widened to double would be written as 0.800000011920929, and
  // lookups by key would not show the order.
  std::string text = j.dump();
  // Scores in their shortest float form; keys in declared order.
  EXPECT_NE(text.find(R"("accuracy_score":0.8,"speed_score":0.78,"supports_translation":true,"is_recommended":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("supports_language_selection":true,"is_custom":false,"supports_streaming":false,"supports_language_detection":true})"),
            std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"id":)"));
  EXPECT_EQ(text.find(R"("is_directory":false,"engine_type")") != std::string::npos, true);
}

TEST(ModelInfoTest, SourcesAndNonFiniteScores) {
  ModelInfo m;
  m.source = UrlSource{"https://h/x", std::nullopt};
  m.accuracy_score = std::numeric_limits<float>::quiet_NaN();
  m.speed_score = std::numeric_limits<float>::infinity();
  OrderedJson j = to_json(m);
  EXPECT_EQ(j["source"].dump(), R"({"Url":{"url":"https://h/x","sha256":null}})");
  // A JSON number can hold NaN and still be dumped as null, so either form is accepted.
  EXPECT_TRUE(j["accuracy_score"].is_null() || j.dump().find(R"("accuracy_score":null)") != std::string::npos);
  EXPECT_NE(j.dump().find(R"("speed_score":null)"), std::string::npos);
  m.source = LocalSource{};
  EXPECT_EQ(to_json(m)["source"], "Local");
}

TEST(ModelInfoTest, SourcesReadBackAsWritten) {
  using SourceCodec = codec::Codec<ModelSource>;
  for (const ModelSource& source : {ModelSource(UrlSource{"https://h/x", "ab12"}), ModelSource(UrlSource{"https://h/x", std::nullopt}),
                                    ModelSource(HuggingFaceSource{"org/repo", "main"}), ModelSource(LocalSource{})}) {
    auto back = SourceCodec::read(Json::parse(SourceCodec::write(source).dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), source.index());
    EXPECT_EQ(SourceCodec::write(*back), SourceCodec::write(source));
  }
  EXPECT_TRUE(SourceCodec::read(Json{{"Local", nullptr}}));
  // Local may be an object holding null, but not one holding {}. A Url needs its sha256 key even
  // when the value is null, and an object naming two kinds is refused.
  for (auto bad : {R"("Url")", R"("Remote")", R"({"Url":{"url":"u"}})", R"({"Local":{}})", R"({"HuggingFace":{"repo_id":"r","revision":1}})",
                   R"({"Url":{"url":"u","sha256":null},"Local":null})", "5"})
    EXPECT_FALSE(SourceCodec::read(Json::parse(bad))) << bad;
}

TEST(ModelInfoTest, NonDefaultQuantRowAndSingleLanguage) {
  const auto& tdt = entry("parakeet-tdt-0.6b-v3");
  ModelInfo q4 = catalog_model_info(tdt, quant(tdt, "Q4_K_M"), {true, false, 0});
  EXPECT_EQ(q4.id, "keffa-computer/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q4_K_M.gguf");
  // The file name in the id keeps the quantisations of one repo apart. The name gets a suffix for
  // a non-default file, and the recommendation stays with the default one.
  EXPECT_EQ(q4.name, "Parakeet TDT 0.6B v3 (Q4_K_M)");
  EXPECT_FALSE(q4.is_recommended);
  EXPECT_TRUE(q4.is_downloaded);
  EXPECT_TRUE(catalog_model_info(tdt, tdt.default_file(), {}).is_recommended);
  const auto& en = entry("parakeet-unified-en-0.6b");
  EXPECT_FALSE(catalog_model_info(en, en.default_file(), {}).supports_language_selection);
}

TEST(ModelInfoTest, NormalizeLanguages) {
  // Both script variants become zh and the first occurrence fixes the position: zh, zh, en, zh
  // gives zh, en.
  EXPECT_EQ(normalize_languages({"zh-Hans", "zh-Hant", "en", "zh"}), (std::vector<std::string>{"zh", "en"}));
  // Matching is exact: other case and trailing spaces are left alone, and an empty code is kept
  // once.
  EXPECT_EQ(normalize_languages({"ZH-HANS", "", "", "en "}), (std::vector<std::string>{"ZH-HANS", "", "en "}));
}

TEST(ModelInfoTest, DisplayOrder) {
  std::vector<ModelInfo> rows;
  for (const auto& e : catalog::catalog_entries()) rows.push_back(catalog_model_info(e, e.default_file(), {}));
  const auto& tdt = entry("parakeet-tdt-0.6b-v3");
  const auto& turbo = entry("whisper-large-v3-turbo");
  const auto& small = entry("whisper-small");
  rows.push_back(catalog_model_info(tdt, quant(tdt, "Q4_K_M"), {}));
  rows.push_back(catalog_model_info(turbo, quant(turbo, "Q4_K_M"), {}));
  rows.push_back(catalog_model_info(small, quant(small, "Q4_K_M"), {}));
  // Reversed so that the expected order cannot simply be left over from insertion.
  std::reverse(rows.begin(), rows.end());
  sort_for_display(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // The recommended Parakeet TDT row leads while its Q4_K_M row, which is not recommended, comes
  // fifth. The two rows of Whisper Small, neither recommended, stand together.
  EXPECT_EQ(names, (std::vector<std::string>{"Parakeet TDT 0.6B v3", "Whisper Large v3 Turbo", "Parakeet Unified EN 0.6B",
                                             "Whisper Large v3", "Parakeet TDT 0.6B v3 (Q4_K_M)",
                                             "Whisper Large v3 Turbo (Q4_K_M)", "Whisper Medium", "Whisper Small",
                                             "Whisper Small (Q4_K_M)", "Whisper Base", "Whisper Tiny"}));
}

}  // namespace
}  // namespace src_managers_model_info_test
}  // namespace vorsaline::models
