// Status texts, record initialisers, the extension check and what a caller with an older, smaller
// record gets.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/records.h"
#include "transcribe.h"

namespace engine_core_records_test {
namespace {

// Calls a record's initialiser through one pointer type, as the table below needs, without calling
// a function through a pointer of another type.
template <typename Record, void (*Init)(Record*)>
void init_as(void* record) {
  Init(static_cast<Record*>(record));
}

// The table covers codes 0 to 18 and then one value just past the range, one negative and one far
// outside, so a lookup that indexes without checking both ends fails here.
TEST(Status, EveryCodeHasItsTextAndOthersAreUnknown) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {2, "not implemented"},
      {3, "file not found"},
      {4, "gguf load error"},
      {5, "unsupported architecture"},
      {6, "unsupported variant"},
      {7, "out of memory"},
      {8, "backend error"},
      {9, "sample rate mismatch"},
      {10, "unsupported language"},
      {11, "unsupported task"},
      {12, "unsupported timestamp granularity"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {17, "input audio too long for model context"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {-1, "unknown status"},
      {1000, "unknown status"},
  };
  for (const auto& c : cases) EXPECT_STREQ(transcribe_status_string(c.code), c.text) << c.code;
  // The version string is pinned exactly, so a version bump has to change this line too.
  EXPECT_STREQ(transcribe_version(), "0.2.3");
}

// Memory is filled with a non-zero pattern before the initialiser runs, so a field it forgets
// shows up as garbage instead of passing as a lucky zero.
TEST(Records, InitialisersZeroAndSetSizeAndDefaults) {
  transcribe_run_params run;
  std::memset(&run, 0xAB, sizeof run);
  transcribe_run_params_init(&run);
  EXPECT_EQ(run.struct_size, 72u);
  EXPECT_EQ(run.task, 0);
  EXPECT_EQ(run.timestamps, 1);
  EXPECT_EQ(run.spec_tokens, -1);
  EXPECT_EQ(run.language, nullptr);
  EXPECT_EQ(run.ext, nullptr);
  // Index 6 reaches into the reserved block, to show that zeroing extends there and does not stop
  // at the named fields.
  EXPECT_EQ(run.reserved1[6], 0);

  // The sizes are part of the contract with callers: each must equal the struct_size the
  // initialiser writes, so adding a field to a record means changing its row.
  const struct {
    void (*init)(void*);
    size_t size;
  } sizes[] = {
      {&init_as<transcribe_model_load_params, transcribe_model_load_params_init>, 24},
      {&init_as<transcribe_session_params, transcribe_session_params_init>, 24},
      {&init_as<transcribe_stream_params, transcribe_stream_params_init>, 24},
      {&init_as<transcribe_capabilities, transcribe_capabilities_init>, 56},
      {&init_as<transcribe_timings, transcribe_timings_init>, 24},
      {&init_as<transcribe_stream_update, transcribe_stream_update_init>, 48},
      {&init_as<transcribe_stream_text, transcribe_stream_text_init>, 64},
      {&init_as<transcribe_segment, transcribe_segment_init>, 56},
      {&init_as<transcribe_word, transcribe_word_init>, 48},
      {&init_as<transcribe_token, transcribe_token_init>, 48},
      {&init_as<transcribe_speaker_segment, transcribe_speaker_segment_init>, 32},
      {&init_as<transcribe_device_info, transcribe_device_info_init>, 64},
  };
  for (const auto& s : sizes) {
    // 80 bytes leave room past the largest row, 64, because the guard byte at buf[s.size] must lie
    // inside the buffer. A record of 80 bytes or more would need a larger one.
    unsigned char buf[80];
    std::memset(buf, 0xCD, sizeof buf);
    s.init(buf);
    uint64_t size;
    std::memcpy(&size, buf, 8);
    EXPECT_EQ(size, s.size);
    // The check starts at byte 8, after struct_size. The records in this table therefore have zero
    // as their default for the rest; run params, with timestamps 1 and spec_tokens -1, are tested
    // separately above.
    for (size_t i = 8; i < s.size; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i << " of a " << s.size << "-byte record";
    EXPECT_EQ(buf[s.size], 0xCD) << "initialiser wrote past a " << s.size << "-byte record";
    s.init(nullptr);  // does nothing
  }
}

TEST(Records, ExtensionCheckReadsTheHead) {
  // The layout is 8 + 4 + 4 + 8 = 24 bytes, which is the minimum size most rows below ask for.
  struct Ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t preset;
    uint64_t more;
  };
  const uint32_t sfst = transcribe::make_tag("SFST");
  // The tag's bytes lie in memory in reading order, which is what lets the loop below fill e.tag
  // with a plain memcpy of four characters.
  EXPECT_EQ(std::memcmp(&sfst, "SFST", 4), 0);
  // A wrong tag gives 1 and a short record 14. The last row is wrong in both ways, 15 bytes
  // against a minimum of 16 and a foreign tag, and expects 14: the size is judged before the tag.
  const struct {
    uint64_t size;
    const char* tag;
    uint64_t min_size;
    int want;
  } cases[] = {
      {24, "SFST", 24, 0}, {24, "WHRN", 24, 1}, {12, "SFST", 24, 14}, {16, "SFST", 24, 14}, {15, "WHRN", 16, 14},
  };
  for (const auto& c : cases) {
    Ext e{c.size, 0, 0, 0};
    std::memcpy(&e.tag, c.tag, 4);
    EXPECT_EQ(transcribe_ext_check(&e, sfst, c.min_size), c.want) << c.size << " " << c.tag;
  }
  // No extension at all is valid, whatever tag and minimum are asked for.
  EXPECT_EQ(transcribe_ext_check(nullptr, sfst, 24), 0);
}

TEST(Records, ReadAndWriteKeepToTheCallersSize) {
  // A 68-byte run-params record: the last field is read, the padding after it is the default.
  transcribe_run_params caller;
  transcribe_run_params_init(&caller);
  // spec_tokens occupies bytes 64 to 67, so 68 is the smallest size that still includes it and 64
  // the largest that leaves it out.
  caller.struct_size = 68;
  caller.spec_tokens = 5;
  caller.task = 1;
  const transcribe_run_params read = transcribe::read_record(&caller, transcribe_run_params_init);
  EXPECT_EQ(read.spec_tokens, 5);
  EXPECT_EQ(read.task, 1);
  caller.struct_size = 64;  // spec_tokens lies beyond: default
  EXPECT_EQ(transcribe::read_record(&caller, transcribe_run_params_init).spec_tokens, -1);

  // A 31-byte capabilities record receives the first three flags and nothing from offset 31 on.
  transcribe_capabilities small;
  std::memset(&small, 0x5A, sizeof small);
  // The size is set after the fill, since write_record takes the caller's limit from this field.
  small.struct_size = 31;
  transcribe_capabilities full;
  transcribe_capabilities_init(&full);
  full.sample_rate = 16000;
  full.streaming = 1;
  full.reserved_flag = 1;
  full.max_audio_ms = 1234;
  transcribe::write_record(&small, full);
  // The caller's own size survives the copy; it is not replaced by the 56 that full carries.
  EXPECT_EQ(small.struct_size, 31u);
  EXPECT_EQ(small.sample_rate, 16000);
  EXPECT_EQ(small.streaming, 1);
  EXPECT_EQ(small.reserved_flag, 0x5A);
  // Eight untouched 0x5A bytes, where a write past the limit would have left 1234.
  EXPECT_EQ(small.max_audio_ms, 0x5A5A5A5A5A5A5A5A);
}

}  // namespace
}  // namespace engine_core_records_test
