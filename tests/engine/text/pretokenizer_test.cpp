// The three pre-tokenizer splits on the inputs where they part ways.
#include "engine/text/pretokenizer.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace engine_text_pretokenizer_test {
namespace {

using transcribe::PreTokenizer;
using transcribe::split_pieces;
using Pieces = std::vector<std::string>;

// Digits are taken one at a time by qwen2, in threes from the left by granite and as a whole run
// by gpt2, so "1234567" gives 7, 3 and 1 pieces. The gpt2 split also matches 're but not the
// upper-case 'LL, and it keeps a space with the digit after it, as in " 7".
TEST(PreTokenizer, SplitsWhereTheRulesDiffer) {
  const struct {
    const char* text;
    Pieces qwen2, granite, gpt2;
  } cases[] = {
      {"he'S", {"he", "'S"}, {"he", "'S"}, {"he", "'", "S"}},
      {"we're they'LL", {"we", "'re", " they", "'LL"}, {"we", "'re", " they", "'LL"}, {"we", "'re", " they", "'", "LL"}},
      {"12345", {"1", "2", "3", "4", "5"}, {"123", "45"}, {"12345"}},
      {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", " ", " ", " b"}},
      {"a!\n\nb", {"a", "!\n\n", "b"}, {"a", "!", "\n\n", "b"}, {"a", "!", "\n", "\n", "b"}},
      {"Hello, world!", {"Hello", ",", " world", "!"}, {"Hello", ",", " world", "!"}, {"Hello", ",", " world", "!"}},
      {"x  ", {"x", "  "}, {"x", "  "}, {"x", "  "}},
      {" \n x", {" \n", " x"}, {" \n", " x"}, {" ", "\n", " x"}},
      {"ab 7d", {"ab", " ", "7", "d"}, {"ab", " ", "7", "d"}, {"ab", " 7", "d"}},
      {"café Привет", {"café", " Привет"}, {"café", " Привет"}, {"café", " Привет"}},
      {"中文。😀!", {"中文", "。😀!"}, {"中文", "。😀!"}, {"中文", "。😀!"}},
      {"\tword", {"\tword"}, {"\tword"}, {"\t", "word"}},
      {"1234567", {"1", "2", "3", "4", "5", "6", "7"}, {"123", "456", "7"}, {"1234567"}},
      {"", {}, {}, {}},
  };
  // The last row demands that an empty text yields no pieces at all, not one empty piece.
  for (const auto& c : cases) {
    EXPECT_EQ(split_pieces(c.text, PreTokenizer::qwen2), c.qwen2) << "qwen2: " << c.text;
    EXPECT_EQ(split_pieces(c.text, PreTokenizer::granite), c.granite) << "granite: " << c.text;
    EXPECT_EQ(split_pieces(c.text, PreTokenizer::gpt2), c.gpt2) << "gpt2: " << c.text;
  }
}

TEST(PreTokenizer, MalformedTextThrows) {
  // E2 82 opens a three-byte sequence that never gets its last byte; the valid "ok " before it
  // does not save the call.
  EXPECT_THROW(split_pieces("ok \xE2\x82", PreTokenizer::qwen2), std::invalid_argument);
}

}  // namespace
}  // namespace engine_text_pretokenizer_test
