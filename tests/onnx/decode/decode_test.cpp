/*
 * Checks the helpers that turn model output into text: CTC greedy decoding, two vocabulary file
 * loaders, the special token index, SentencePiece joining and the guard against endless repeats.
 * No model is run. The tests pass small arrays or files written to a temporary directory and
 * compare tokens, frames, texts and log lines exactly. The two loaders read the same kind of file
 * by different rules, so their expectations cannot be exchanged.
 */
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "onnx/decode/ctc.h"
#include "onnx/decode/greedy.h"
#include "onnx/decode/spm_join.h"
#include "onnx/decode/tokens.h"
#include "tests/onnx/log_capture.h"
#include "tests/support/temp_dir.h"

namespace onnx_decode_test {

namespace ctc = olvane::decode::ctc;
namespace tokens = olvane::decode::tokens;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::TempDir;

namespace {

// [1, T, V] logits whose frame t peaks at winners[t].
std::vector<float> peaked(const std::vector<int>& winners, std::size_t v) {
  // Each frame is -1 except for a 3 at its winner, so no tie can arise. A winner must be below v,
  // or the write lands in a later frame or past the end.
  std::vector<float> data(winners.size() * v, -1.f);
  for (std::size_t t = 0; t < winners.size(); ++t) data[t * v + static_cast<std::size_t>(winners[t])] = 3.f;
  return data;
}

// Overwrites the same tokens.txt on each call, so a text must be loaded before the next is
// written. Binary mode keeps carriage returns and invalid bytes as given.
std::filesystem::path write(const TempDir& dir, std::string_view text) {
  auto p = dir.path() / "tokens.txt";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

}  // namespace

TEST(CtcTest, GreedyDecodeMergesRepeatsAndDropsBlanks) {
  const auto data = peaked({0, 5, 5, 0, 5, 7, 7}, 8);
  // After the pointer come the batch, frame and vocabulary counts, then the distance in floats
  // between batch rows (56), frames (8) and values (1).
  ctc::LogitsView view{data.data(), 1, 7, 8, 56, 8, 1};
  const std::vector<int64_t> lengths{7};
  auto out = ctc::greedy_decode(view, lengths, 0);
  ASSERT_EQ(out.size(), 1u);
  // The 5s of frames 1 and 2 merge into one, but the blank in frame 3 separates them from the 5 in
  // frame 4, which counts again. Each token reports the first frame of its run, hence 1, 4 and 5.
  EXPECT_EQ(out[0].tokens, (std::vector<int64_t>{5, 5, 7}));
  EXPECT_EQ(out[0].frames, (std::vector<uint32_t>{1, 4, 5}));
}

TEST(CtcTest, TiesNaNStridesAndLengths) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), ninf = -std::numeric_limits<float>::infinity();
  // Frames: tie between 2 and 3 (lower wins); NaN beside 1; all minus infinity (index 0, the blank).
  const std::vector<float> frames{0, 0, 4, 4, nan, 1, 0, 0, ninf, ninf, ninf, ninf};
  ctc::LogitsView view{frames.data(), 1, 3, 4, 12, 4, 1};
  const std::vector<int64_t> full{3};
  auto out = ctc::greedy_decode(view, full, 0);
  // The NaN stands at index 0, before the 1, and must not win. The last frame falls to the blank,
  // so three frames give two tokens.
  EXPECT_EQ(out[0].tokens, (std::vector<int64_t>{2, 1}));

  // The same logits stored transposed ([V, T] in memory) through strides.
  std::vector<float> transposed(12);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t v = 0; v < 4; ++v) transposed[v * 3 + t] = frames[t * 4 + v];
  // Value v of frame t now lies at v * 3 + t, so the frame stride is 1 and the vocabulary stride
  // is 3. With a single batch row the stride of 12 has no effect.
  ctc::LogitsView strided{transposed.data(), 1, 3, 4, 12, 1, 3};
  EXPECT_EQ(ctc::greedy_decode(strided, full, 0)[0].tokens, (std::vector<int64_t>{2, 1}));

  // A length beyond the frames is clamped; a batch row without a length decodes nothing.
  const auto two = peaked({1, 2, 3, 1, 2, 3}, 4);
  ctc::LogitsView batch{two.data(), 2, 3, 4, 12, 4, 1};
  // One length for two rows: 99 is cut to the three frames of row 0, and row 1 has none.
  const std::vector<int64_t> too_long{99};
  auto clamped = ctc::greedy_decode(batch, too_long, 0);
  ASSERT_EQ(clamped.size(), 2u);
  EXPECT_EQ(clamped[0].tokens, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(clamped[1].tokens.empty());
}

TEST(TokensTest, LoadVocabTable) {
  TempDir dir;
  // Here the last space splits text from id, and signed ids are accepted. "lonely" has no id and
  // "1x" is not a number, so both lines are skipped.
  auto path = write(dir, "\xE2\x96\x81the 42\r\na b 7\nlonely\n\n  x -3  \nbad 1x\nz +5\nx2 7\n");
  LogCapture logs;
  auto table = tokens::load_vocab(path);
  ASSERT_TRUE(table);
  const tokens::TokenTable expected{{42, "\xE2\x96\x81the"}, {7, "x2"}, {-3, "x"}, {5, "z"}};
  EXPECT_EQ(*table, expected);
  auto info = logs.lines(Level::info);
  // The count is of distinct ids: five lines are accepted, but "a b" and "x2" share id 7, which
  // leaves 4.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "Loaded 4 tokens from " + path.string());
  EXPECT_EQ(info[0].target, "olvane::decode::tokens");

  // Text with an inner space survives when no later line replaces its id.
  auto spaced = tokens::load_vocab(write(dir, "a b 7\n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->at(7), "a b");
}

TEST(TokensTest, LoadVocabList) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> tokens;
    std::optional<uint64_t> blank;
  };
  // Unlike load_vocab, this loader ends the text at the first space and takes the next piece as
  // the id. So " 5" is an empty text with id 5, while " word 5" has "word" as its id and is
  // skipped. The list reaches up to the highest id with empty strings in the gaps, and has one
  // empty entry even when no line is accepted. The "\xE2\x96\x81" mark becomes a space.
  const Case cases[] = {
      {"empty file", "", {""}, {}},
      {"pieces, blank, gaps and a trailing CR", "\xE2\x96\x81hi 0\r\nthere 2\n<blk> 3\n", {" hi", "", "there", "<blk>"}, 3},
      {"leading space: empty text as id 5's", " 5\n", {"", "", "", "", "", ""}, {}},
      {"leading space before a word is skipped", " word 5\n", {""}, {}},
      {"minus and junk ids skipped, extra pieces ignored", "a -1\nb x\nc 1 extra\nd +0\n", {"d", "c"}, {}},
      {"later duplicate wins, last blank wins", "<blk> 0\nq 0\n<blk> 1\n", {"q", "<blk>"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vocab = tokens::load_vocab_list(write(dir, c.text));
    ASSERT_TRUE(vocab) << vocab.error().message();
    EXPECT_EQ(vocab->tokens, c.tokens);
    EXPECT_EQ(vocab->blank_id, c.blank);
  }
  auto big_blank = tokens::load_vocab_list(write(dir, "<blk> 1024\n"));
  ASSERT_TRUE(big_blank);
  EXPECT_EQ(big_blank->tokens.size(), 1025u);
  EXPECT_EQ(big_blank->blank_id, 1024u);
}

TEST(TokensTest, UnreadableHugeIdsAndInvalidUtf8AreIoErrors) {
  TempDir dir;
  auto missing = tokens::load_vocab_list(dir.path() / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(tokens::load_vocab(dir.path() / "absent.txt"));

  auto huge = tokens::load_vocab_list(write(dir, "ok 1\nx 99999999999\n"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), EngineError::Kind::Io);
  EXPECT_NE(huge.error().message().find("line 2"), std::string::npos);
  // Just past the bound: one short line may not size the list at millions of entries.
  auto past = tokens::load_vocab_list(write(dir, "x 1048577\n"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "token id 1048577 on line 1 of " + (dir.path() / "tokens.txt").string() + " exceeds the limit of 1048576");

  // The bytes FF and FE never occur in valid UTF-8. The file is refused even though the id on its
  // line is well formed.
  auto bad_utf8 = tokens::load_vocab_list(write(dir, "\xFF\xFE 1\n"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), EngineError::Kind::Io);
}

TEST(TokensTest, SpecialTokensIndexNonEmptyTexts) {
  const std::vector<std::string> list{"<|en|>", "", "a", "<|en|>"};
  auto index = tokens::special_tokens(list);
  EXPECT_EQ(index.size(), 2u);
  // The text occurs at 0 and 3 and the later index wins; the empty entry is left out, so two
  // remain.
  EXPECT_EQ(index.at("<|en|>"), 3u);
  EXPECT_EQ(index.at("a"), 2u);
}

TEST(SentencePieceTest, Detokenize) {
  const std::vector<std::string> list{" Hello", "<0xE2>", "<0x82>", "<0xAC>", "<|endoftext|>", "don", " 't",
                                      "<unk>", "<pad>", "  ", "<0xZZ>", "<0x+F>", " world"};
  using olvane::decode::sentencepiece::detokenize;
  struct Case {
    std::vector<uint64_t> ids;
    const char* text;
  };
  // Ids index the list above. The three byte pieces join into one "€", while a lone E2 is an
  // incomplete sequence and becomes U+FFFD. The space before "'t" is removed. "<unk>", "<pad>" and
  // the out-of-range id 99 add nothing. "<0xZZ>" is not hexadecimal and stays as text, but
  // "<0x+F>" is read as byte 0F.
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, "Hello\xE2\x82\xAC"},
      {{1}, "\xEF\xBF\xBD"},
      {{5, 6}, "don't"},
      {{7, 0, 8, 9, 99, 12}, "Hello world"},
      {{10}, "<0xZZ>"},
      {{11}, "\x0F"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detokenize(list, c.ids), c.text);
}

TEST(GreedyGuardTest, NinthRepeatStops) {
  LogCapture logs;
  olvane::decode::greedy::RepetitionGuard guard;
  std::vector<int64_t> kept;
  for (int64_t t : {3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5}) {
    // A refused token is not kept, so eight of the nine 4s remain and the 5 is never reached.
    if (!guard.accept(t)) break;
    kept.push_back(t);
  }
  EXPECT_EQ(kept, (std::vector<int64_t>{3, 4, 4, 4, 4, 4, 4, 4, 4}));
  auto warnings = logs.lines(Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "olvane::decode::greedy");
  EXPECT_EQ(warnings[0].message, "Greedy decode: token 4 repeated 9 consecutive times, stopping");

  olvane::decode::greedy::RepetitionGuard other;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(other.accept(1));
  EXPECT_TRUE(other.accept(2));  // a different token resets the count
  // The accepted 2 above already counts as one, so seven more make eight and the next is refused.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(other.accept(2));
  EXPECT_FALSE(other.accept(2));
}

}  // namespace onnx_decode_test
