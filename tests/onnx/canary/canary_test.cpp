/*
 * Loads the canary engine from fixture directories and checks vocabulary parsing, prompt building,
 * greedy decoding and error reporting. The model tests start from a complete fixture directory,
 * change one file through model_variant, load it and transcribe the same samples, so a different
 * result comes from that file alone. The vocabulary parser is also called directly on short texts
 * written to a temporary directory. Where log lines are checked, the LogCapture is created before
 * the load or run that emits them.
 */
#include "onnx/canary/canary.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/model_dir.h"

namespace onnx_canary_test {

namespace canary = olvane::onnx::canary;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::model_variant;
using vorsaline::testing::onnx_fixture;
using vorsaline::testing::TempDir;

namespace {

// The decoder of tools/onnx/make_fixtures.py raises, after each fed token, the token that follows
// it: the last prompt token "<|nodiarize|>" is followed by hello, hello by world, and world by the
// end token and "again" equally (the end token has the lower id). "<|itn|>" in the prompt raises
// "ITN" above all. The loop decoder follows "<|nodiarize|>" and x by x; the eos decoder ends at once.
std::filesystem::path fixture_dir() { return onnx_fixture("canary"); }
std::filesystem::path part(std::string_view name) { return onnx_fixture("canary_parts") / name; }

const std::vector<float> kSamples(1600, 0.1f);

canary::CanaryModel load_dir(const std::filesystem::path& dir) { return vorsaline::testing::expect_loaded(canary::load(dir)); }

// The caller owns the directory, so the variant's files are not tied to this call. Cases that
// replace the same target each bring a TempDir of their own.
canary::CanaryModel load_variant(const TempDir& dir, std::string_view target, const std::filesystem::path& file) {
  return load_dir(model_variant(dir, fixture_dir(), target, file));
}

// Binary mode keeps "\r\n" and the escaped bytes exactly as given. The temporary stream is closed
// when its statement ends, so the text is on disk before the path is returned. Each call
// overwrites the same vocab.txt, so load one text before writing the next.
std::filesystem::path write(const TempDir& dir, std::string_view text) {
  auto path = dir.path() / "vocab.txt";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace

TEST(CanaryVocabTest, ReadsLinesAndRefusesMalformedOnes) {
  TempDir dir;
  // The id is what follows the last space, so "a b 7" keeps its inner space in the text. Outer
  // spaces and the carriage return are dropped, the empty line is skipped and "+9" is read as 9.
  auto ok = canary::vocab::load_vocab(write(dir, "a b 7\r\n  <|endoftext|> 3  \n\n\xE2\x96\x81x +9\nlater 7\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  // Both directions are checked because they differ on a repeated id: "a b" still maps to 7
  // although id 7 now reads "later".
  EXPECT_EQ(ok->token_to_id.at("a b"), 7);
  EXPECT_EQ(ok->id_to_token.at(7), "later");  // a later line with the same id replaces the text
  EXPECT_EQ(ok->token_to_id.at("\xE2\x96\x81x"), 9);
  EXPECT_EQ(ok->eos_id, 3);

  const std::pair<const char*, const char*> cases[] = {
      {"token x\n", "Invalid token ID on line 1: invalid digit found in string"},
      {"<|endoftext|> 1\n\njustone\n", "Invalid vocab line 3: missing space separator"},
      {"<|endoftext|> 1\nbig 9223372036854775808\n", "Invalid token ID on line 2: number too large to fit in target type"},
      {"a 1\n", "Vocabulary missing required <|endoftext|> token"},
  };
  for (auto [text, detail] : cases) {
    auto vocab = canary::vocab::load_vocab(write(dir, text));
    ASSERT_FALSE(vocab) << text;
    EXPECT_EQ(vocab.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(vocab.error().detail(), detail);
  }
  auto missing = canary::vocab::load_vocab(dir.path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Config);
  // Only the start is compared, because the rest of the message is not fixed here.
  EXPECT_TRUE(missing.error().detail().starts_with("Failed to read vocab file: ")) << missing.error().detail();
}

TEST(CanaryVocabTest, PromptTexts) {
  auto model = load_dir(fixture_dir());
  const auto& ids = model.vocab.token_to_id;
  // Turns ids back into texts so that a mismatch prints readable tokens. at() throws on an id
  // without a text, so a prompt with a foreign id cannot pass unnoticed.
  auto texts = [&](const std::vector<std::int64_t>& prompt) {
    std::vector<std::string> out;
    for (auto id : prompt) out.push_back(model.vocab.id_to_token.at(id));
    return out;
  };
  auto same = canary::vocab::prompt_tokens(model.vocab, "en", "en", true, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(texts(*same), (std::vector<std::string>{"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                                    "<|en|>", "<|en|>", "<|pnc|>", "<|itn|>", "<|notimestamp|>",
                                                    "<|nodiarize|>"}));
  // Index 3 holds the source language and index 4 the target. The first prompt has "en" in both
  // and could not reveal a swap; "de" to "en" does.
  auto translate = canary::vocab::prompt_tokens(model.vocab, "de", "en", false, false);
  ASSERT_TRUE(translate);
  EXPECT_EQ((*translate)[3], ids.at("<|de|>"));
  EXPECT_EQ((*translate)[4], ids.at("<|en|>"));
  EXPECT_EQ((*translate)[5], ids.at("<|nopnc|>"));
  EXPECT_EQ((*translate)[6], ids.at("<|noitn|>"));
  auto unknown = canary::vocab::prompt_tokens(model.vocab, "fr", "fr", true, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(unknown.error().detail(), "Prompt token not found in vocabulary: <|fr|>");
}

TEST(CanaryTest, GreedyDecodingAndThePromptOfEachVariant) {
  LogCapture logs;
  auto flash = load_dir(fixture_dir());
  EXPECT_EQ(flash.variant, canary::CanaryVariant::Flash);
  // The same model with a vocabulary above 9999 entries is a V2 model.
  TempDir big_dir;
  auto v2_dir = model_variant(big_dir, fixture_dir(), "unused");
  {
    // Appending keeps the fixture's own 18 entries, and ids from 100 upwards do not replace them,
    // so the load line must report 18 + 10000 = 10018 tokens. The inner scope closes the stream,
    // and so flushes it, before the directory is loaded.
    std::ofstream vocab(v2_dir / "vocab.txt", std::ios::app);
    for (int i = 0; i < 10000; ++i) vocab << "filler" << i << ' ' << 100 + i << '\n';
  }
  auto v2 = load_dir(v2_dir);
  EXPECT_EQ(v2.variant, canary::CanaryVariant::V2);
  bool logged = false;
  // The load time in the middle of the message varies, so only its two ends are compared.
  for (const auto& l : logs.lines(Level::info))
    logged |= l.message.starts_with("Canary model loaded in ") && l.message.ends_with("(variant: V2, vocab: 10018 tokens)");
  EXPECT_TRUE(logged);

  TempDir d1, d2, d3;
  auto loop = load_variant(d1, "decoder-model.onnx", part("decoder_loop.onnx"));
  auto eos = load_variant(d2, "decoder-model.onnx", part("decoder_eos.onnx"));
  // Runs of this decoder fail, so a text from it shows that it never ran.
  auto unusable = load_variant(d3, "decoder-model.onnx", part("decoder_flat_logits.onnx"));
  struct Case {
    const char* name;
    canary::CanaryModel* model;
    bool itn;
    // The limit includes the prompt. With nine prompt tokens, 9 leaves no step, 10 leaves one
    // ("hello") and 11 leaves two ("hello world").
    std::size_t max_length;
    const char* text;
  };
  const Case cases[] = {
      {"Flash is never asked for ITN; the end token wins the tie", &flash, true, 1024, "hello world"},
      {"V2 with ITN", &v2, true, 1024, "ITN hello world"},
      {"V2 without ITN", &v2, false, 1024, "hello world"},
      {"a limit of the prompt's length runs nothing", &unusable, false, 9, ""},
      {"one step", &flash, false, 10, "hello"},
      {"two steps", &flash, false, 11, "hello world"},
      {"the end token first", &eos, false, 1024, ""},
      {"eight repeats, then the guard", &loop, false, 1024, "x x x x x x x x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = canary::transcribe(*c.model, kSamples, std::nullopt, std::nullopt, true, c.itn, c.max_length);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->segments);
  }
  // Exactly one warning is expected from all the cases, since only the loop decoder yields the
  // same token nine times in a row. The ninth is refused and not kept, which is why that text has
  // eight.
  int warnings = 0;
  for (const auto& l : logs.lines(Level::warn))
    warnings += l.target == "olvane::decode::greedy" && l.message == "Greedy decode: token 17 repeated 9 consecutive times, stopping";
  EXPECT_EQ(warnings, 1);

  // The fixture decoder goes by the last prompt token, so the text stays the same in translation;
  // this run shows that a differing language pair passes through. The "fr" run then shows that the
  // prompt error reaches the caller of transcribe unchanged.
  auto translated = canary::transcribe(flash, kSamples, std::string("de"), std::string("en"), true, true, 1024);
  ASSERT_TRUE(translated) << translated.error().message();
  EXPECT_EQ(translated->text, "hello world");
  auto unknown = canary::transcribe(flash, kSamples, std::string("fr"), std::nullopt, true, true, 1024);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail(), "Prompt token not found in vocabulary: <|fr|>");
}

TEST(CanaryTest, BrokenFilesFailWithTheirErrors) {
  struct Case {
    const char* name;
    const char* target;
    // An empty path leaves the target out of the directory, which the "does not exist" cases rely
    // on.
    std::filesystem::path replacement;
    std::string detail;  // "{}": the target's path; a trailing "*" matches any rest
    // Tells a failure of load from one of the first transcribe call. Graphs with a wrong input or
    // output still load and fail only when they are run.
    bool at_load;
  };
  const Case cases[] = {
      {"no preprocessor", "nemo128.onnx", {}, "File at `{}` does not exist", true},
      {"no decoder", "decoder-model.onnx", {}, "File at `{}` does not exist", true},
      {"no features_lens output", "nemo128.onnx", onnx_fixture("parakeet_parts/nemo128_no_lens.onnx"),
       "Missing features_lens output", false},
      {"no encoder_mask output", "encoder-model.onnx", part("encoder_no_mask.onnx"), "Missing encoder_mask output", false},
      {"no decoder_mems input", "decoder-model.onnx", part("decoder_no_mems.onnx"),
       "Decoder model missing 'decoder_mems' input", false},
      {"decoder_mems of three dimensions", "decoder-model.onnx", part("decoder_mems_3d.onnx"),
       "Expected 4D decoder_mems, got 3D", false},
      {"dynamic layer count", "decoder-model.onnx", part("decoder_dynamic_layers.onnx"),
       "decoder_mems has dynamic num_layers (-1) or hidden_dim (4); expected fixed", false},
      {"no decoder_hidden_states output", "decoder-model.onnx", part("decoder_no_hidden.onnx"),
       "Missing decoder_hidden_states output", false},
      {"two-dimensional logits", "decoder-model.onnx", part("decoder_flat_logits.onnx"),
       "Failed to extract logits: logits has shape [9, 18] *", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto model_dir = model_variant(dir, fixture_dir(), c.target, c.replacement);
    bool at_load = false;
    // Loads the directory and, if that succeeds, runs the lambda. The error of whichever step
    // failed is returned, and at_load says which one it was.
    const auto error = vorsaline::testing::load_or_run_error(
        canary::load,
        [](auto& m) { return canary::transcribe(m, kSamples, std::nullopt, std::nullopt, true, true, 1024); }, model_dir,
        at_load);
    EXPECT_EQ(at_load, c.at_load) << error.message();
    EXPECT_EQ(error.kind(), EngineError::Kind::Inference) << error.message();
    std::string expected = c.detail;
    // The directory is known only at run time, so the path is filled in here. Only the first "{}"
    // is replaced, by the full path of the target.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, (model_dir / c.target).string());
    // A trailing "*" is cut off and the rest is compared as a prefix. The flat logits case needs
    // this: its shape [9, 18], nine prompt tokens by 18 vocabulary entries, is fixed, but the text
    // after it is left open.
    if (expected.ends_with('*')) {
      EXPECT_TRUE(error.detail().starts_with(expected.substr(0, expected.size() - 1))) << error.detail();
    } else {
      EXPECT_EQ(error.detail(), expected);
    }
  }
}

}  // namespace onnx_canary_test
