// The legacy whisper file reader against well-formed and hostile files.
#include <gtest/gtest.h>

#include "runtime/whisper_bin.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/whisper/legacy_file.h"
#include "tests/support/temp_dir.h"

namespace engine_whisper_legacy_reader_test {
namespace {

using whisper_test::LegacyFile;
using whisper_test::LegacyTensor;

// Feeds the legacy reader files written to disk with one deviation each, and checks the status and
// the logged error line. A case mutates a default LegacyFile, which is written to a temporary
// directory and read back while the log is captured. The tests after the table look at the fields
// of an accepted file and at paths that cannot be opened.
struct Case {
  const char* what;
  // A plain function pointer is enough because the lambdas capture nothing.
  void (*mutate)(LegacyFile&);
  // In this table 5 goes with header values that are refused as a Whisper geometry or file type,
  // and 4 with contents that are damaged, cut short or inconsistent.
  int status;
  // When the status is not 0, an empty text means that a line is expected but its wording is not
  // compared.
  const char* message;  // the whole error line; empty for none
};

// Offsets follow the default layout: 4 bytes of magic, 44 of hparams, 8 of filter dimensions, 80 ×
// 201 × 4 = 64320 of filters, 4 for the vocab count and 3 × 5 for the tokens, 64395 in all. The
// first tensor adds 12 bytes of header, 8 of dimensions and 18 of name, so its payload starts at
// the 64433 quoted in the last case. A change to LegacyFile's defaults moves these numbers.
const Case kCases[] = {
    {"well formed", [](LegacyFile&) {}, 0, ""},
    {"GGUF magic", [](LegacyFile& f) { f.magic = 0x46554747; }, 4,
     "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
    {"cut in the magic", [](LegacyFile& f) { f.cut_at = 3; }, 4, "whisper-bin: short read on magic"},
    {"cut in the hparams", [](LegacyFile& f) { f.cut_at = 20; }, 4, "whisper-bin: short read on hparams"},
    {"vocab 51867", [](LegacyFile& f) { f.hparams[0] = 51867; }, 5,
     "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=4 n_text_layer=4 n_mels=80 "
     "n_vocab=51867) — refusing to load as Whisper"},
    {"64 mels", [](LegacyFile& f) { f.hparams[9] = 64; }, 5, ""},
    {"65 audio layers", [](LegacyFile& f) { f.hparams[4] = 65; }, 5, ""},
    {"state not a multiple of heads", [](LegacyFile& f) { f.hparams[2] = 385; }, 5, ""},
    {"zero text heads", [](LegacyFile& f) { f.hparams[7] = 0; }, 5, ""},
    {"ftype 1031 reads as 31", [](LegacyFile& f) { f.hparams[10] = 1031; }, 5, ""},
    {"ftype 1008 reads as 8", [](LegacyFile& f) { f.hparams[10] = 1008; }, 0, ""},
    {"negative ftype", [](LegacyFile& f) { f.hparams[10] = -1; }, 5, ""},
    {"wrong n_mel", [](LegacyFile& f) { f.n_mel = 128; }, 4,
     "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
    {"n_fft 257", [](LegacyFile& f) { f.n_fft = 257; }, 4,
     "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
    {"n_fft 0", [](LegacyFile& f) { f.n_fft = 0; }, 4, "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
    {"filters cut short", [](LegacyFile& f) { f.cut_at = 4 + 44 + 8 + 100; }, 4,
     "whisper-bin: short read on mel filterbank (16080 floats)"},
    {"vocab count n_vocab + 64", [](LegacyFile& f) { f.vocab_count = 51865 + 64; f.vocab.assign(51865 + 64, "x"); },
     0, ""},
    {"vocab count n_vocab + 65", [](LegacyFile& f) { f.vocab_count = 51865 + 65; }, 4,
     "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
    {"vocab count 0", [](LegacyFile& f) { f.vocab_count = 0; }, 4,
     "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
    {"token of 1024 bytes", [](LegacyFile& f) { f.vocab[1] = std::string(1024, 'q'); }, 0, ""},
    {"token of 1025 bytes", [](LegacyFile& f) { f.vocab[1] = std::string(1025, 'q'); }, 4,
     "whisper-bin: vocab token 1 claims absurd length 1025"},
    {"token length past the end", [](LegacyFile& f) { f.token_lengths = {1, 1, 4000}; f.tensors.clear(); }, 4, ""},
    {"empty token", [](LegacyFile& f) { f.vocab[0] = ""; }, 0, ""},
    {"no tensors", [](LegacyFile& f) { f.tensors.clear(); }, 4, "whisper-bin: file declares no tensors"},
    {"cut two bytes into the second header",
     [](LegacyFile& f) {
       f.tensors.push_back({{4}, "decoder.ln.bias", 0, -1});
       // The second record takes 12 + 4 + 15 + 16 = 47 bytes: header, one dimension, name and
       // payload. Removing it and adding 2 leaves part of a header, which must be an error, while
       // an end exactly between records is how the tensor list normally finishes. The size has to
       // be taken before cut_at is set, since bytes() applies the cut.
       f.cut_at = static_cast<int64_t>(f.bytes().size()) - (12 + 4 + 15 + 16) + 2;
     },
     4, "whisper-bin: truncated tensor header (after 1 tensors)"},
    {"five dims", [](LegacyFile& f) { f.tensors[0].ne = {1, 1, 1, 1, 1}; }, 4, "whisper-bin: tensor n_dims=5 out of range"},
    {"name of 256 bytes", [](LegacyFile& f) { f.tensors[0].name = std::string(256, 'n'); }, 0, ""},
    {"name of 257 bytes", [](LegacyFile& f) { f.tensors[0].name = std::string(257, 'n'); }, 4,
     "whisper-bin: tensor name_len=257 out of range"},
    {"empty name", [](LegacyFile& f) { f.tensors[0].name.clear(); }, 4, "whisper-bin: tensor name_len=0 out of range"},
    {"type 9 (Q8_1)", [](LegacyFile& f) { f.tensors[0].type = 9; }, 4, "whisper-bin: unknown ttype 9"},
    {"type 16", [](LegacyFile& f) { f.tensors[0].type = 16; }, 4, "whisper-bin: unknown ttype 16"},
    {"zero dimension", [](LegacyFile& f) { f.tensors[0].ne = {4, 0}; }, 4,
     "whisper-bin: tensor dim ne[1]=0 non-positive"},
    {"Q4_0 with 48 elements",
     [](LegacyFile& f) { f.tensors[0] = {{48}, "t", 2, 36}; }, 4,
     "whisper-bin: tensor \"t\" has 0 nbytes (type=q4_0, ne=[48,1,1,1] not a multiple of block size)"},
    {"Q4_0 rows splitting a block", [](LegacyFile& f) { f.tensors[0] = {{16, 4}, "t", 2, 36}; }, 4,
     "whisper-bin: tensor \"t\" has 0 nbytes (type=q4_0, ne=[16,4,1,1] not a multiple of block size)"},
    {"Q8_0 of whole blocks", [](LegacyFile& f) { f.tensors[0] = {{64, 2}, "t", 8, 4 * 34}; }, 0, ""},
    {"element count overflowing 64 bits",
     [](LegacyFile& f) { f.tensors[0] = {{2147483647, 2147483647, 2147483647, 2147483647}, "big", 0, 0}; }, 4,
     "whisper-bin: tensor \"big\" has 0 nbytes (type=f32, ne=[2147483647,2147483647,2147483647,2147483647] not a "
     "multiple of block size)"},
    {"payload of 4 TB declared", [](LegacyFile& f) { f.tensors[0] = {{1 << 20, 1 << 20}, "huge", 0, 8}; }, 4, ""},
    {"last payload one byte short", [](LegacyFile& f) { f.tensors[0].payload_bytes = 31; }, 4,
     "whisper-bin: tensor \"encoder.conv1.bias\" payload runs past end of file (offset=64433 nbytes=32) — file is "
     "truncated"},
};

class LegacyReader : public ::testing::TestWithParam<Case> {};

TEST_P(LegacyReader, StatusAndMessage) {
  const Case& c = GetParam();
  vorsaline::testing::TempDir dir;
  LegacyFile file;
  c.mutate(file);
  const std::string path = (dir / "model.bin").string();
  file.write(path);
  // Started once the file is written, so the lines come from the reader alone.
  engine_test::LogCapture log;
  transcribe::WhisperBinFile out;
  EXPECT_EQ(transcribe::read_whisper_bin(path.c_str(), out), c.status) << c.what;
  const auto lines = log.lines();
  if (c.status == 0) {
    EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0].second);
  } else {
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].first, TRANSCRIBE_LOG_ERROR);
    if (*c.message != 0) {
      EXPECT_EQ(lines[0].second, c.message) << c.what;
    }
  }
}

// Each row becomes a test of its own, named by its index, which is why the checks print c.what.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyReader, ::testing::ValuesIn(kCases));

TEST(LegacyReaderFile, WhatAWellFormedFileHolds) {
  vorsaline::testing::TempDir dir;
  LegacyFile file;
  // The English-only vocabulary, one token smaller than the multilingual one. The language count
  // is still 99; only the multilingual flag changes.
  file.hparams[0] = 51864;
  // Three tokens are far fewer than the 51864 declared, and that is accepted. The empty one must
  // keep its place, because a token's id is its position.
  file.vocab = {"hello", "", "world"};
  file.tensors.push_back({{8, 3}, "decoder.token_embedding.weight", 1, -1});
  const std::string path = (dir / "model.bin").string();
  file.write(path);
  transcribe::WhisperBinFile out;
  ASSERT_EQ(transcribe::read_whisper_bin(path.c_str(), out), 0);
  EXPECT_EQ(out.path, path);
  EXPECT_FALSE(out.multilingual);
  EXPECT_EQ(out.n_langs, 99);
  EXPECT_EQ(out.mel_filters.size(), 80u * 201);
  EXPECT_EQ(out.vocab, (std::vector<std::string>{"hello", "", "world"}));
  ASSERT_EQ(out.tensors.size(), 2u);
  EXPECT_EQ(out.tensors[1].name, "decoder.token_embedding.weight");
  EXPECT_EQ(out.tensors[1].type, 1);
  EXPECT_EQ(out.tensors[1].n_dims, 2);
  EXPECT_EQ(out.tensors[1].ne[0], 8);
  EXPECT_EQ(out.tensors[1].ne[1], 3);
  // Dimensions that the file doesn't store are filled with 1.
  EXPECT_EQ(out.tensors[1].ne[2], 1);
  // Type 1 is F16 with 2 bytes a value: 8 × 3 × 2 = 48.
  EXPECT_EQ(out.tensors[1].nbytes, 48u);
  // Offsets point at the payload, not at the record. Between two payloads lie the next record's
  // 12-byte header, two 4-byte dimensions and its 30-character name.
  EXPECT_EQ(out.tensors[1].offset, out.tensors[0].offset + out.tensors[0].nbytes + 12 + 8 + 30);

  file.hparams[0] = 51866;
  // The mel count is stored twice, here and with the filters. Both must change together, or the
  // reader reports that they disagree.
  file.hparams[9] = 128;
  file.n_mel = 128;
  file.write(path);
  // The same object is read into again, so the flag and the language count must be replaced by the
  // second file's.
  ASSERT_EQ(transcribe::read_whisper_bin(path.c_str(), out), 0);
  EXPECT_TRUE(out.multilingual);
  EXPECT_EQ(out.n_langs, 100);
}

TEST(LegacyReaderFile, MissingAndNullPaths) {
  vorsaline::testing::TempDir dir;
  engine_test::LogCapture log;
  transcribe::WhisperBinFile out;
  // A null path and a file that doesn't exist have different statuses, 1 and 3. Neither logs a
  // line, so the status is all the caller gets.
  EXPECT_EQ(transcribe::read_whisper_bin(nullptr, out), 1);
  EXPECT_EQ(transcribe::read_whisper_bin((dir / "absent.bin").c_str(), out), 3);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace engine_whisper_legacy_reader_test
