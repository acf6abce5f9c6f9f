/*
 * Feeds read_gguf_metadata with fixture files and with headers assembled in GgufBytes, written to
 * a temp folder and read back by path. Two outcomes are kept apart: an empty result means the
 * header could not be used at all, while a present result with empty fields means it was read but
 * lacked those keys or held them in an unsuitable type. The size tests pin down what the reader
 * may step over and where it must give up.
 */
#include "src/managers/model/gguf_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_gguf_header_test {
namespace {

using testing::GgufBytes;
using testing::model_fixture;

TEST(GgufHeaderTest, FilesWrittenByTheTestTool) {
  auto named = read_gguf_metadata(model_fixture("whisper_named"));
  ASSERT_TRUE(named);
  // The name keeps its outer spaces, and the languages keep their file order with both zh-Hans and
  // zh, so the reader neither trims nor merges.
  EXPECT_EQ(named->name, "  Fancy ASR  ");
  EXPECT_EQ(named->architecture, "whisper");
  EXPECT_EQ(named->variant, "small");
  EXPECT_EQ(named->languages, (std::vector<std::string>{"zh-Hans", "en", "zh"}));
  EXPECT_EQ(named->streaming, true);
  EXPECT_EQ(named->translate, true);
  EXPECT_EQ(named->lang_detect, false);
  EXPECT_FALSE(named->unknown_architecture);

  auto zero = read_gguf_metadata(model_fixture("zero_pairs"));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->name || zero->architecture || zero->languages || zero->streaming);
  EXPECT_TRUE(zero->unknown_architecture);

  EXPECT_TRUE(read_gguf_metadata(model_fixture("llama"))->unknown_architecture);
  EXPECT_TRUE(read_gguf_metadata(model_fixture("capitalised"))->unknown_architecture);
  EXPECT_EQ(read_gguf_metadata(model_fixture("streaming_uint8"))->streaming, true);
  // A value of an unsuitable type leaves its own field empty without failing the read.
  EXPECT_FALSE(read_gguf_metadata(model_fixture("streaming_uint16"))->streaming.has_value());
  EXPECT_FALSE(read_gguf_metadata(model_fixture("int_languages"))->languages.has_value());
}

TEST(GgufHeaderTest, LaterPairOfTheSameKeyWins) {
  testing::TempDir dir;
  GgufBytes(3).string_kv("general.name", "First").string_kv("general.architecture", "moonshine").string_kv("general.name", "Second").write(dir / "two.gguf");
  EXPECT_EQ(read_gguf_metadata(dir / "two.gguf")->name, "Second");
}

TEST(GgufHeaderTest, TruncatedAtEveryByteGivesNoneAndNeverCrashes) {
  testing::TempDir dir;
  auto full = read_file(model_fixture("whisper_named"));
  ASSERT_TRUE(full);
  // The fixture has to end with its last pair: bytes after that could be cut off without harming
  // the header, and the read could then succeed.
  for (std::size_t cut = 0; cut < full->size(); ++cut) {
    std::ofstream(dir / "cut.gguf", std::ios::binary | std::ios::trunc) << full->substr(0, cut);
    EXPECT_FALSE(read_gguf_metadata(dir / "cut.gguf")) << "cut at " << cut;
  }
}

TEST(GgufHeaderTest, HostileAndUnsupportedHeaders) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The array of 16777216 elements is one below the count refused just before it, so there the
  // missing bytes must cause the failure. In the last case the length is 2^64 - 1: added to a
  // position p it wraps to p - 1, which looks like a place inside the file, so such a sum cannot
  // serve as the check.
  std::vector<Case> cases = {
      {"short", "GGU"},
      {"other magic", "LMGG" + std::string(40, '\0')},
      {"version 1", GgufBytes(0, 1).bytes()},
      {"too many pairs", GgufBytes(1000001).bytes()},
      {"key longer than 64 MiB", GgufBytes(1).u64((64u << 20) + 1).bytes() + std::string(64, 'k')},
      {"string value longer than the file", GgufBytes(1).key("x", 8).u64(1u << 30).bytes()},
      {"array count beyond the limit", GgufBytes(1).key("x", 9).u32(0).u64((16u << 20) + 1).bytes()},
      {"array far beyond the file", GgufBytes(1).key("x", 9).u32(12).u64(16u << 20).bytes()},
      {"nested array", GgufBytes(1).key("x", 9).u32(9).u64(1).bytes()},
      {"skipped array of type 13", GgufBytes(1).key("x", 9).u32(13).u64(1).u8(0).bytes()},
      {"wanted key of type 13", GgufBytes(1).key("general.name", 13).u64(0).bytes()},
      {"other key of type 13", GgufBytes(1).key("x", 13).u64(0).bytes()},
      {"length that overflows", GgufBytes(1).key("x", 8).u64(~0ull).bytes()},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "h.gguf", std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(read_gguf_metadata(dir / "h.gguf")) << c.name;
  }
  EXPECT_FALSE(read_gguf_metadata(dir / "missing.gguf"));
  EXPECT_FALSE(read_gguf_metadata(dir.path()));
  // An ASSERT, because without the pipe the next check would pass merely for a missing file.
  ASSERT_EQ(mkfifo((dir / "fifo.gguf").c_str(), 0600), 0);
  EXPECT_FALSE(read_gguf_metadata(dir / "fifo.gguf"));  // returns at once instead of waiting for a writer
}

TEST(GgufHeaderTest, LargeArraysBeforeTheWantedKeys) {
  testing::TempDir dir;
  std::vector<std::string> tokens;
  // Each token takes 8 bytes of length and 9 of text, 1700000 in all, to be skipped before the two
  // wanted pairs.
  for (int i = 0; i < 100000; ++i) tokens.push_back(fmt::format("tok{:06d}", i));  // about 1.7 MiB
  GgufBytes behind(3);
  behind.string_array("tokenizer.tokens", tokens).string_kv("general.architecture", "whisper").string_kv("general.name", "Behind");
  behind.write(dir / "behind.gguf");
  auto meta = read_gguf_metadata(dir / "behind.gguf");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "Behind");
  EXPECT_FALSE(meta->unknown_architecture);

  // The same 5000 strings sink the file under a key whose value is kept but are passed over under
  // an unwanted key, so stored arrays have the tighter limit.
  std::vector<std::string> many(5000, "xx");
  GgufBytes stored(2);
  stored.string_kv("general.architecture", "whisper").string_array("general.languages", many);
  stored.write(dir / "stored.gguf");
  EXPECT_FALSE(read_gguf_metadata(dir / "stored.gguf"));
  GgufBytes skipped(2);
  skipped.string_array("other.list", many).string_kv("general.name", "Fine");
  skipped.write(dir / "skipped.gguf");
  EXPECT_EQ(read_gguf_metadata(dir / "skipped.gguf")->name, "Fine");

  // More than 16 MiB of header before the pairs end: given up, whatever the file size.
  std::vector<std::string> huge(300000, std::string(60, 'a'));
  // 300000 strings of 8 + 60 bytes make 20400000, past the 16777216 bytes of 16 MiB.
  GgufBytes big(2);
  big.string_array("tokenizer.tokens", huge).string_kv("general.name", "Too Far");
  big.write(dir / "big.gguf");
  EXPECT_FALSE(read_gguf_metadata(dir / "big.gguf"));
}

TEST(GgufHeaderTest, InvalidUtf8IsReplaced) {
  testing::TempDir dir;
  // The literal is split because B is a hex digit and would be taken into the \xff escape. The one
  // bad byte becomes the three bytes of U+FFFD.
  GgufBytes(1).string_kv("general.name", "A\xff" "B").write(dir / "u.gguf");
  EXPECT_EQ(read_gguf_metadata(dir / "u.gguf")->name, "A\xEF\xBF\xBD" "B");
}

}  // namespace
}  // namespace src_managers_model_gguf_header_test
}  // namespace vorsaline::models
