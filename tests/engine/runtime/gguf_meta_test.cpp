// The metadata getters over a real GGUF context: each form answers absent, read and wrong type as
// documented and never aborts on a type mismatch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf.h"
#include "runtime/gguf_meta.h"
#include "tests/engine/support/log_capture.h"

namespace engine_runtime_gguf_meta_test {
namespace {

using engine_test::LogCapture;

// Runs the metadata getters against a small GGUF context built in memory, afresh for each test,
// with keys of several scalar and array types. The optional getters return 0 for absent, 1 for
// read and 2 for a wrong type. The required and defaulted ones return 0 on success and 4 with a
// logged error on failure; they differ in that an absent key is an error for the former and yields
// the default for the latter. Output variables are reused from call to call, so many checks depend
// on what the preceding call left in them.
class GgufMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = gguf_init_empty();
    gguf_set_val_str(ctx_, "s", "text");
    gguf_set_val_u32(ctx_, "u", 7);
    gguf_set_val_i32(ctx_, "i", -3);
    gguf_set_val_f32(ctx_, "f", 2.5f);
    gguf_set_val_bool(ctx_, "b", true);
    // The value 9 would fit in 32 bits, so when the u32 getter refuses this key it does so because
    // of the type, not the range.
    gguf_set_val_u64(ctx_, "u64", 9);
    const char* strs[] = {"en", "de"};
    gguf_set_arr_str(ctx_, "sa", strs, 2);
    // A length of 0 stores a key with an empty array, which is not the same as an absent key.
    gguf_set_arr_str(ctx_, "sa_empty", strs, 0);
    const int32_t ints[] = {1, -2, 3};
    gguf_set_arr_data(ctx_, "ia", GGUF_TYPE_INT32, ints, 3);
    const float floats[] = {1.0f};
    gguf_set_arr_data(ctx_, "fa", GGUF_TYPE_FLOAT32, floats, 1);
  }
  void TearDown() override { gguf_free(ctx_); }
  gguf_context* ctx_ = nullptr;
};

TEST_F(GgufMetaTest, OptionalGettersAnswerAbsentReadOrWrongType) {
  std::string s = "unchanged";
  EXPECT_EQ(transcribe::gguf_try_get_string(ctx_, "s", s), 1);
  EXPECT_EQ(s, "text");
  // Reset so that the check below proves that neither a wrong type nor an absent key touches the
  // output.
  s = "unchanged";
  EXPECT_EQ(transcribe::gguf_try_get_string(ctx_, "u", s), 2);
  EXPECT_EQ(transcribe::gguf_try_get_string(ctx_, "nope", s), 0);
  EXPECT_EQ(s, "unchanged");

  uint32_t u = 0;
  EXPECT_EQ(transcribe::gguf_try_get_u32(ctx_, "u", u), 1);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(transcribe::gguf_try_get_u32(ctx_, "i", u), 2);
  EXPECT_EQ(transcribe::gguf_try_get_u32(ctx_, "u64", u), 2);
  EXPECT_EQ(u, 7u);

  float f = 0;
  EXPECT_EQ(transcribe::gguf_try_get_f32(ctx_, "f", f), 1);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(transcribe::gguf_try_get_f32(ctx_, "u", f), 2);

  int n = 0;
  EXPECT_EQ(transcribe::gguf_try_get_int(ctx_, "i", n), 1);
  EXPECT_EQ(n, -3);
  // The int getter takes both signed and unsigned 32-bit values, unlike the u32 getter above,
  // which refuses a signed one.
  EXPECT_EQ(transcribe::gguf_try_get_int(ctx_, "u", n), 1);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(transcribe::gguf_try_get_int(ctx_, "f", n), 2);
  EXPECT_EQ(transcribe::gguf_try_get_int(ctx_, "nope", n), 0);
  EXPECT_EQ(n, 7);

  std::vector<std::string> list = {"old"};
  EXPECT_EQ(transcribe::gguf_try_get_string_array(ctx_, "ia", list), 2);
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_EQ(transcribe::gguf_try_get_string_array(ctx_, "s", list), 2);
  EXPECT_EQ(transcribe::gguf_try_get_string_array(ctx_, "sa", list), 1);
  EXPECT_EQ(list, (std::vector<std::string>{"en", "de"}));
  // An empty array counts as read. It replaces the two entries left by the call before, so the
  // result is empty rather than appended to.
  EXPECT_EQ(transcribe::gguf_try_get_string_array(ctx_, "sa_empty", list), 1);
  EXPECT_TRUE(list.empty());

  std::vector<int32_t> ints = {42};
  EXPECT_EQ(transcribe::gguf_try_get_i32_array(ctx_, "fa", ints), 2);
  EXPECT_EQ(ints, std::vector<int32_t>{42});
  EXPECT_EQ(transcribe::gguf_try_get_i32_array(ctx_, "ia", ints), 1);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(transcribe::gguf_try_get_i32_array(ctx_, "nope", ints), 0);

  // A null context answers like an absent key.
  EXPECT_EQ(transcribe::gguf_try_get_u32(nullptr, "u", u), 0);
}

TEST_F(GgufMetaTest, RequiredGettersLogTheCallerAndKey) {
  LogCapture capture;
  uint32_t u = 0;
  float f = 0;
  std::string s;
  EXPECT_EQ(transcribe::gguf_require_u32(ctx_, "u", u, "fam load"), 0);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(transcribe::gguf_require_f32(ctx_, "f", f, "fam load"), 0);
  EXPECT_EQ(transcribe::gguf_require_string(ctx_, "s", s, "fam load"), 0);
  // Success logs nothing. This must be checked before the failing calls, since the capture keeps
  // collecting lines.
  EXPECT_TRUE(capture.lines().empty());
  // An absent key and a key of another type give the same code and the same wording; only the
  // caller's label and the key tell the messages apart.
  EXPECT_EQ(transcribe::gguf_require_u32(ctx_, "missing", u, "fam load"), 4);
  EXPECT_EQ(transcribe::gguf_require_f32(ctx_, "u", f, "fam load"), 4);
  EXPECT_EQ(transcribe::gguf_require_string(ctx_, "b", s, "fam load"), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "fam load: required KV \"missing\" missing or wrong type"));
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "fam load: required KV \"u\" missing or wrong type"));
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "fam load: required KV \"b\" missing or wrong type"));
}

TEST_F(GgufMetaTest, DefaultedGettersUseTheDefaultOnlyWhenAbsent) {
  LogCapture capture;
  bool b = false;
  EXPECT_EQ(transcribe::gguf_get_bool_or(ctx_, "b", b, "fam", false), 0);
  EXPECT_TRUE(b);
  // b is true from the call before, so false here shows that the default was really written.
  EXPECT_EQ(transcribe::gguf_get_bool_or(ctx_, "nope", b, "fam", false), 0);
  EXPECT_FALSE(b);
  std::string s;
  EXPECT_EQ(transcribe::gguf_get_string_or(ctx_, "nope", s, "fam", "fallback"), 0);
  EXPECT_EQ(s, "fallback");
  int32_t i = 0;
  EXPECT_EQ(transcribe::gguf_get_i32_or(ctx_, "i", i, "fam", 5), 0);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(transcribe::gguf_get_i32_or(ctx_, "nope", i, "fam", 5), 0);
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(capture.lines().empty());
  // The key exists, so the default of 5 does not stand in for it: a wrong type is an error even
  // for an optional key.
  EXPECT_EQ(transcribe::gguf_get_i32_or(ctx_, "u", i, "fam", 5), 4);  // unsigned is another type here
  EXPECT_EQ(transcribe::gguf_get_bool_or(ctx_, "s", b, "fam", true), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "fam: optional KV \"u\" has wrong type"));
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "fam: optional KV \"s\" has wrong type"));
}

}  // namespace
}  // namespace engine_runtime_gguf_meta_test
