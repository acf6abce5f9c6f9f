/*
 * Checks the Parakeet transducer from model directory to text, using a toy model whose audio
 * samples choose the emitted tokens, so that each transcript can be worked out by hand. A test
 * loads the fixture directory, or a temporary variant with one file removed or replaced, then
 * sends samples through transcribe_samples or the batched transcribe and compares tokens, times
 * and sentence segments. Frames are 0.08 s apart, so a token's time is its frame index times 0.08.
 * The ParakeetTextTest cases need no model and call the text helpers on literal pieces.
 */
#include "onnx/parakeet/parakeet.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/model_dir.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace onnx_parakeet_test {

namespace pk = olvane::onnx::parakeet;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::TempDir;

namespace {

// The toy transducer of tools/onnx/make_fixtures.py. Vocabulary: 0 " hello", 1 " world", 2 ",",
// 3 ".", 4 " New", 5 "York", 6 " is", 7 " big!", 8 " ", 9 "<blk>". A sample v < 100 is token v
// (blank when the previous emission came from the same value), 100+v always emits v, 200+ emits
// the previous token + 1, 300+v ties v and v + 1.
std::filesystem::path fixture_dir() { return vorsaline::testing::fixture_path("onnx/parakeet"); }
std::filesystem::path part(std::string_view name) {
  return vorsaline::testing::fixture_path("onnx/parakeet_parts") / name;
}

// An empty replacement leaves the target out of the variant, which is how the missing-file cases
// are built.
std::filesystem::path variant(const TempDir& dir, std::string_view target, const std::filesystem::path& replacement) {
  return vorsaline::testing::model_variant(dir, fixture_dir(), target, replacement);
}

pk::ParakeetModel load_fixture() {
  auto model = pk::load(fixture_dir());
  EXPECT_TRUE(model) << model.error().message();
  // The model sits inside the local result, so it has to be moved out explicitly; returning *model
  // alone would ask for a copy.
  return std::move(*model);
}

std::vector<std::string> token_texts(std::initializer_list<int> ids) {
  // The position is the token id, so the order has to match the fixture's vocabulary. Ids are not
  // range-checked: only 0 to 9 are valid.
  static const std::vector<std::string> vocab{" hello", " world", ",", ".", " New", "York", " is", " big!", " ", "<blk>"};
  std::vector<std::string> out;
  for (int id : ids) out.push_back(vocab[static_cast<std::size_t>(id)]);
  return out;
}

}  // namespace

TEST(ParakeetTest, FixtureDirectoryTranscribesToExpectedTokens) {
  LogCapture logs;
  auto model = load_fixture();
  EXPECT_EQ(model.vocab_size, 10u);
  EXPECT_EQ(model.blank_idx, 9);
  bool logged = false;
  for (const auto& l : logs.lines(Level::info))
    logged |= l.target == "olvane::onnx::parakeet" && l.message == "Loaded vocabulary with 10 tokens, blank_idx=9";
  EXPECT_TRUE(logged);

  // Each sample makes one frame: tokens on frames 0 to 3, a blank on frame 4, then New, York, is
  // and big! on frames 5 to 8.
  const std::vector<float> samples{0, 2, 1, 3, 9, 4, 5, 6, 7};
  auto result = pk::transcribe_samples(model, samples);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "hello, world. NewYork is big!");
  ASSERT_TRUE(result->segments);
  ASSERT_EQ(result->segments->size(), 2u);
  EXPECT_EQ((*result->segments)[0].text, "hello, world.");
  EXPECT_FLOAT_EQ((*result->segments)[0].start, 0.f);
  EXPECT_FLOAT_EQ((*result->segments)[0].end, 5 * 0.08f);  // '.' ends where the next token starts
  EXPECT_EQ((*result->segments)[1].text, "NewYork is big!");
  EXPECT_FLOAT_EQ((*result->segments)[1].start, 5 * 0.08f);
  // The last token has no successor to end it, so it gets 0.05 s: 0.64 + 0.05 = 0.69.
  EXPECT_FLOAT_EQ((*result->segments)[1].end, 8 * 0.08f + 0.05f);
}

TEST(ParakeetTest, GreedySearchRules) {
  auto model = load_fixture();
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::string> tokens;
    std::vector<float> times;
  };
  // Sample 101 would emit token 1 without end. The search leaves a frame after ten emissions, so
  // ten tokens share time 0 and token 3 follows on frame 1, at 0.08.
  std::vector<float> ten_then_next(10, 0.f);
  ten_then_next.push_back(0.08f);
  // In {3, 9, 250} token 3 comes out on frame 0 and the blank on frame 1 leaves it as the previous
  // token, so 250 emits 3 + 1 = 4 on frame 2, at 0.16. In {4, 4, 5} the second 4 yields a blank,
  // so 5 also lands on frame 2.
  const Case cases[] = {
      {"ten emissions on one frame advance without a blank", {101, 3},
       token_texts({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}), ten_then_next},
      {"the joint sees the previous token", {3, 250}, token_texts({3, 4}), {0.f, 0.08f}},
      {"a blank keeps the previous token and states", {3, 9, 250}, token_texts({3, 4}), {0.f, 0.16f}},
      {"equal maxima: the later index", {302}, token_texts({3}), {0.f}},
      {"duration logits behind the vocabulary are ignored", {0}, token_texts({0}), {0.f}},
      {"a value already in the state is blank", {4, 4, 5}, token_texts({4, 5}), {0.f, 0.16f}},
      {"frames 0, 3 and 7", {0, 9, 9, 1, 9, 9, 9, 3}, token_texts({0, 1, 3}), {0.f, 0.24f, 0.56f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> lengths{static_cast<int64_t>(c.samples.size())};
    auto rows = pk::transcribe(model, c.samples, c.samples.size(), lengths);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].tokens, c.tokens);
    ASSERT_EQ((*rows)[0].timestamps.size(), c.times.size());
    for (std::size_t i = 0; i < c.times.size(); ++i) EXPECT_FLOAT_EQ((*rows)[0].timestamps[i], c.times[i]);
  }
}

TEST(ParakeetTest, BatchRowsUseTheirOwnLengths) {
  auto model = load_fixture();
  // Rows lie end to end, four samples each. The second row has length 2, so its samples 6 and 7
  // are padding and must not add " is" or " big!".
  const std::vector<float> waves{0, 2, 1, 3, /* row 2 */ 4, 5, 6, 7};
  const std::vector<int64_t> lengths{4, 2};
  auto rows = pk::transcribe(model, waves, 4, lengths);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text, "hello, world.");
  EXPECT_EQ((*rows)[1].text, "NewYork");
  EXPECT_EQ((*rows)[1].tokens, token_texts({4, 5}));

  const std::vector<int64_t> nothing{0, 0};
  auto empty = pk::transcribe(model, waves, 4, nothing);
  ASSERT_TRUE(empty);
  for (const auto& row : *empty) {
    EXPECT_TRUE(row.text.empty());
    EXPECT_TRUE(row.tokens.empty());
    EXPECT_TRUE(row.timestamps.empty());
  }

  auto silent = pk::transcribe_samples(model, std::vector<float>{});
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_EQ(silent->text, "");
  ASSERT_TRUE(silent->segments);
  EXPECT_TRUE(silent->segments->empty());

  // Three lengths at a width of 4 describe 12 samples, but waves holds 8, so the call is refused
  // as an audio error.
  const std::vector<int64_t> three{1, 1, 1};
  auto mismatch = pk::transcribe(model, waves, 4, three);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), EngineError::Kind::Audio);
}

TEST(ParakeetTest, BrokenDirectoriesFailWithTheirErrors) {
  struct Case {
    const char* name;
    const char* target;
    std::filesystem::path replacement;
    EngineError::Kind kind;
    std::string detail;  // empty: any runtime message
    // True when load must report the error, false when the model loads and the transcription
    // fails.
    bool at_load;
  };
  // Missing files and unparsable graphs stop the load. Graphs with wrong names, outputs or state
  // shapes load and fail once they are run. The malformed joint is the vocabulary text placed
  // under the graph's name.
  const Case cases[] = {
      {"no preprocessor", "nemo128.onnx", {}, EngineError::Kind::Inference, "File at `{}` does not exist", true},
      {"no encoder", "encoder-model.onnx", {}, EngineError::Kind::Inference, "File at `{}` does not exist", true},
      {"malformed joint", "decoder_joint-model.onnx", part("../parakeet/vocab.txt"), EngineError::Kind::Inference, "", true},
      {"no vocabulary", "vocab.txt", {}, EngineError::Kind::Io, "", true},
      {"no features_lens output", "nemo128.onnx", part("nemo128_no_lens.onnx"), EngineError::Kind::Inference,
       "Missing output: features_lens", false},
      {"encoder input under another name", "encoder-model.onnx", part("encoder_wrong_input.onnx"),
       EngineError::Kind::Inference, "", false},
      {"state declared with two dimensions", "decoder_joint-model.onnx", part("joint_states_rank2.onnx"),
       EngineError::Kind::Inference, "Failed to get tensor shape for input_states_1", false},
      {"state with a dynamic leading dimension", "decoder_joint-model.onnx", part("joint_states_dynamic.onnx"),
       EngineError::Kind::Inference, "Failed to get tensor shape for input_states_1", false},
      {"joint without its second state output", "decoder_joint-model.onnx", part("joint_no_state2_out.onnx"),
       EngineError::Kind::Inference, "Missing output: output_states_2", false},
      {"joint expecting wider frames", "decoder_joint-model.onnx", part("joint_wide_frame.onnx"),
       EngineError::Kind::Inference, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto model_dir = variant(dir, c.target, c.replacement);
    bool at_load = false;
    const auto error = vorsaline::testing::load_or_run_error(
        pk::load, [](auto& m) { return pk::transcribe_samples(m, std::vector<float>{0, 2}); }, model_dir, at_load);
    EXPECT_EQ(at_load, c.at_load) << error.message();
    EXPECT_EQ(error.kind(), c.kind) << error.message();
    std::string expected = c.detail;
    // The path is known only once the temporary directory exists, so the table carries {} and
    // those two characters are swapped for the full path here.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, (model_dir / c.target).string());
    if (!expected.empty()) EXPECT_EQ(error.detail(), expected);
    else EXPECT_FALSE(error.message().empty());
  }
}

TEST(ParakeetTest, VocabularyWithoutBlankAndQuantisedFiles) {
  TempDir dir;
  auto model_dir = variant(dir, "vocab.txt", {});
  std::ofstream(model_dir / "vocab.txt") << "\xE2\x96\x81hello 0\n";
  auto model = pk::load(model_dir);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(model.error().message(), "Missing <blk> token in vocabulary");

  // The int8 files are preferred: a broken plain encoder beside a good int8 one still loads.
  TempDir dir2;
  // The plain encoder is now the vocabulary text, which cannot load as a graph, so success proves
  // that the int8 copy was opened.
  auto q_dir = variant(dir2, "encoder-model.onnx", fixture_dir() / "vocab.txt");
  std::filesystem::copy_file(fixture_dir() / "encoder-model.onnx", q_dir / "encoder-model.int8.onnx");
  auto q_model = pk::load(q_dir);
  ASSERT_TRUE(q_model) << q_model.error().message();
  auto result = pk::transcribe_samples(*q_model, std::vector<float>{1});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "world");
}

TEST(ParakeetTextTest, SpaceCleaning) {
  // Runs of spaces and tabs shrink to one space, both ends are trimmed, and a space before
  // punctuation goes. That includes the em dash in the fifth case, while the space after it stays.
  // Accented letters are multi-byte too but are not punctuation, so the space before one is kept.
  const std::pair<const char*, const char*> cases[] = {
      {" Hello, world .", "Hello, world."},
      {" a  b", "a b"},
      {" x\t\ty ", "x y"},
      {" caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {" 5 \xE2\x80\x94 6", "5\xE2\x80\x94 6"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(pk::clean_spaces(in), out) << in;
}

TEST(ParakeetTextTest, WordsAndSentences) {
  // Only the last piece ends in a full stop, so the five pieces form one segment, which ends at
  // 0.32 + 0.05 = 0.37.
  const std::vector<std::string> pieces{" New", "York", " ", " is", " big."};
  const std::vector<float> times{0.f, 0.08f, 0.16f, 0.24f, 0.32f};
  auto segments = pk::sentence_segments(pieces, times);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "NewYork is big.");
  EXPECT_FLOAT_EQ(segments[0].start, 0.f);
  EXPECT_FLOAT_EQ(segments[0].end, 0.37f);

  auto two = pk::sentence_segments({" Hi.", " there"}, {0.f, 0.4f});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "Hi.");
  EXPECT_FLOAT_EQ(two[0].end, 0.4f);
  EXPECT_EQ(two[1].text, "there");

  // A space-only piece neither joins nor ends a word; U+2581 opens one too.
  auto glued = pk::sentence_segments({"\xE2\x96\x81" "ab", " ", "cd", "\xE2\x96\x81" "ef?"}, {0, 1, 2, 3});
  // Only "ef?" closes a sentence, hence one segment. The literals are split after the marker
  // because a and e are hex digits and would extend the \x81 escape.
  ASSERT_EQ(glued.size(), 1u);
  EXPECT_EQ(glued[0].text, "abcd ef?");

  // Markers and spaces are stripped as the pieces are joined. The word runs from the first piece's
  // start to the last one's end and keeps its pieces.
  auto word = pk::build_word({{"\xE2\x96\x81" "x", 1.f, 2.f, false}, {" y", 2.f, 3.f, false}, {"z ", 3.f, 4.f, false}});
  EXPECT_EQ(word.text, "xyz");
  EXPECT_FLOAT_EQ(word.start, 1.f);
  EXPECT_FLOAT_EQ(word.end, 4.f);
  EXPECT_EQ(word.pieces.size(), 3u);
  EXPECT_EQ(pk::build_word({{"\xE2\x96\x81", 0.f, 1.f, false}}).text, "");
}

TEST(ParakeetTextTest, TokensToText) {
  olvane::decode::tokens::Vocabulary vocab;
  // Ids 0 to 2 give "it", the apostrophe and "s", and the marker before the apostrophe yields no
  // space. <unk> is dropped, and so is id 17, which lies beyond the four entries.
  vocab.tokens = {"\xE2\x96\x81it", "\xE2\x96\x81'", "s", "<unk>"};
  const std::vector<int64_t> ids{0, 1, 2, 3, 17};
  EXPECT_EQ(pk::tokens_to_text(vocab, ids), "it's");
}

}  // namespace onnx_parakeet_test
