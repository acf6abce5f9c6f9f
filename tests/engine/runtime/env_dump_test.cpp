// Environment switches and tensor dumps. The dump folder is read once per process, so the dump
// suites rely on running in processes of their own (as ctest runs them), and the cases of DumpOn
// share one folder.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "runtime/dump.h"
#include "runtime/env.h"
#include "tests/support/temp_dir.h"

namespace engine_runtime_env_dump_test {
namespace {

// Checks how environment variables turn into flags and strings, how two of them override a pair of
// attention flags, and how tensors are written as a raw .f32 file with a .json description beside
// it. The dump tests share one static folder, which is put in the environment before dump_init
// runs and is emptied before each test. A test there creates tensors without data, allocates them
// on the CPU backend, dumps them or has them refused, and then looks at the files or the captured
// stderr. dump_init keeps its first answer for the whole process, so the test of the off state and
// the DumpOn fixture need separate processes.
struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~EnvGuard() { unsetenv(name); }
};

// A file that cannot be opened gives an empty string. A check for expected text then fails, but a
// check that some text is absent would pass, so the latter needs a check for present text beside
// it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Env, FlagsAndTexts) {
  const struct {
    const char* value;  // null: unset
    bool flag;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"1", true}, {"false", true}, {"no", true}};
  // Words are not interpreted: "false" and "no" switch the flag on, while "0" and "00" leave it
  // off. The string form differs from the flag for "0", which is a present string but a false
  // flag; an empty value counts as unset for both.
  for (const auto& c : cases) {
    if (c.value != nullptr) setenv("TRANSCRIBE_PROBE", c.value, 1);
    else unsetenv("TRANSCRIBE_PROBE");
    // A null pointer must not be streamed as text, so the unset case gets a label of its own.
    EXPECT_EQ(transcribe::env_flag("TRANSCRIBE_PROBE"), c.flag) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(transcribe::env_string("TRANSCRIBE_PROBE").has_value(), c.value != nullptr && *c.value != '\0');
  }
  unsetenv("TRANSCRIBE_PROBE");
}

TEST(Env, FlashOverrides) {
  const struct {
    const char* no_flash;
    const char* force;
    bool a_in, b_in, a_out, b_out;
  } cases[] = {
      {nullptr, nullptr, true, false, true, false}, {"1", nullptr, true, true, false, false},
      {"1", "1", false, false, true, true},         {nullptr, "0", true, false, true, false},
  };
  // The first variable clears both flags and the second sets both. With both at "1" the second
  // wins, so false, false becomes true, true in the third row; "0" for the second leaves true,
  // false as it was.
  for (const auto& c : cases) {
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1);
    if (c.force) setenv("TRANSCRIBE_FORCE_FLASH", c.force, 1);
    bool a = c.a_in, b = c.b_in;
    transcribe::apply_flash_attn_env(a, b);
    EXPECT_EQ(a, c.a_out);
    EXPECT_EQ(b, c.b_out);
    // Both are removed after each row because a null in the next row only skips setenv and would
    // otherwise inherit the old value.
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
  }
}

TEST(Dump, OffWhenUnsetAndTheFolderIsReadOnlyOnce) {
  vorsaline::testing::TempDir dir;
  unsetenv("TRANSCRIBE_DUMP_DIR");
  testing::internal::CaptureStderr();
  const float v[] = {1, 2};
  const int64_t shape[] = {2};
  // This first call, made with the variable unset, settles the answer for the process. Setting the
  // variable afterwards must change nothing.
  EXPECT_FALSE(transcribe::dump_init());
  setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
  EXPECT_FALSE(transcribe::dump_init());
  EXPECT_FALSE(transcribe::dump_enabled());
  transcribe::dump_host_f32("x", v, 2, shape, 1, "s");
  // With dumping on, such a name and null data would each be refused with a message. The empty
  // stderr below shows that the off state returns before it examines its arguments.
  transcribe::dump_host_f32("a/b", nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  unsetenv("TRANSCRIBE_DUMP_DIR");
}

class DumpOn : public ::testing::Test {
 protected:
  // The variable has to be set before dump_init, which reads it only once. The message it prints
  // is captured here and kept for SetUp to compare, since later tests cannot make it appear again.
  static void SetUpTestSuite() {
    folder_ = new vorsaline::testing::TempDir;
    setenv("TRANSCRIBE_DUMP_DIR", folder_->path().c_str(), 1);
    testing::internal::CaptureStderr();
    enabled_ = transcribe::dump_init();
    message_ = testing::internal::GetCapturedStderr();
  }
  static void TearDownTestSuite() {
    unsetenv("TRANSCRIBE_DUMP_DIR");
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(enabled_);
    EXPECT_EQ(message_, "transcribe-debug: dumping tensors to " + dir_.path().string() + "\n");
    // Only the contents go; the folder itself must stay, because the dump code holds on to the
    // path it read at the start.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
    cpu_ = transcribe::init_cpu_backend();
    // Room for 16 tensor headers and no data: tensors get their memory from allocate().
    ggml_init_params p{ggml_tensor_overhead() * 16, nullptr, true};
    ctx_ = ggml_init(p);
  }
  void TearDown() override {
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
    ggml_backend_free(cpu_);
  }
  // Dimensions are in ggml order, fastest varying first, which is the reverse of the shape in the
  // JSON file.
  ggml_tensor* tensor(ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
  }
  // Covers the tensors created so far, so call it once, after the last tensor() and before any
  // data is set.
  void allocate() { buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_); }
  std::string json(const std::string& name) { return slurp(dir_ / (name + ".json")); }

  static inline vorsaline::testing::TempDir* folder_ = nullptr;
  static inline bool enabled_ = false;
  static inline std::string message_;
  // GoogleTest constructs a fixture object for each test after SetUpTestSuite has run, so folder_
  // is already set when this reference binds.
  const vorsaline::testing::TempDir& dir_ = *folder_;
  ggml_backend_t cpu_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(DumpOn, TensorFilesCarryShapeAndStatistics) {
  ggml_tensor* a = tensor(GGML_TYPE_F32, {384, 100});
  ggml_tensor* b = tensor(GGML_TYPE_F32, {5});
  ggml_tensor* c = tensor(GGML_TYPE_F32, {2, 1, 3});
  ggml_tensor* nan = tensor(GGML_TYPE_F32, {3});
  allocate();
  std::vector<float> values(384 * 100);
  // The values cycle through -3 to 3.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 3.0f;
  ggml_backend_tensor_set(a, values.data(), 0, ggml_nbytes(a));
  const float five[] = {1, 2, 3, 4, 5};
  ggml_backend_tensor_set(b, five, 0, sizeof five);
  ggml_backend_tensor_set(c, values.data(), 0, ggml_nbytes(c));
  const float nans[] = {NAN, NAN, NAN};
  ggml_backend_tensor_set(nan, nans, 0, sizeof nans);

  transcribe::dump_tensor("a", a, "");
  transcribe::dump_tensor("b", b, "encoder");
  transcribe::dump_tensor("c", c, nullptr);
  transcribe::dump_tensor("nan", nan, nullptr);
  // ne {384, 100} is printed as [100, 384]: the order of the dimensions is reversed to describe
  // the same bytes as row-major. A dimension of 1 in the middle is kept, as {2, 1, 3} shows below.
  EXPECT_NE(json("a").find("\"shape\": [100, 384],"), std::string::npos);
  // An empty stage leaves the key out altogether.
  EXPECT_EQ(json("a").find("\"stage\""), std::string::npos);
  EXPECT_EQ(json("b"),
            "{\n  \"name\": \"b\",\n  \"stage\": \"encoder\",\n  \"shape\": [5],\n  \"dtype\": \"f32\",\n  \"layout\": "
            "\"row-major\",\n  \"min\": 1,\n  \"max\": 5,\n  \"mean\": 3,\n  \"source\": { \"kind\": \"cpp\" }\n}\n");
  EXPECT_NE(json("c").find("\"shape\": [3, 1, 2],"), std::string::npos);
  // JSON has no NaN, so statistics without a usable value are written as null.
  EXPECT_NE(json("nan").find("\"min\": null,\n  \"max\": null,\n  \"mean\": null,"), std::string::npos);
  // Four bytes per element and nothing else: the file has no header.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "a.f32"), 384u * 100u * 4u);
  std::ifstream raw(dir_ / "b.f32", std::ios::binary);
  float back[5];
  raw.read(reinterpret_cast<char*>(back), sizeof back);
  EXPECT_EQ(back[4], 5.0f);
}

TEST_F(DumpOn, RefusalsAreMessagesNotFiles) {
  ggml_tensor* half = tensor(GGML_TYPE_F16, {4});
  ggml_tensor* ok = tensor(GGML_TYPE_F32, {2});
  allocate();
  testing::internal::CaptureStderr();
  transcribe::dump_tensor("half", half, nullptr);
  transcribe::dump_tensor("x", nullptr, nullptr);
  // The tensor itself is valid, so the name alone causes each refusal.
  for (const char* bad : {"a/b", "a\\b", "a\tb", ""}) transcribe::dump_tensor(bad, ok, nullptr);
  transcribe::dump_tensor(nullptr, ok, nullptr);
  // The scope is put directly in front of the name, so this would give "../escapeenc", a path
  // outside the folder. The refusal quotes only the name passed in, "enc".
  transcribe::dump_scope_push("../escape");
  transcribe::dump_tensor("enc", ok, nullptr);
  transcribe::dump_scope_pop();
  const float v[] = {1, 2, 3, 4};
  const int64_t shape[] = {2, 3};
  const int64_t bad_shape[] = {2, 0};
  transcribe::dump_host_f32("h", v, 4, shape, 2, nullptr);
  transcribe::dump_host_f32("h", v, 4, bad_shape, 2, nullptr);
  transcribe::dump_host_f32("h", v, 4, nullptr, 0, nullptr);
  // The shape is wrong here too (2 * 3 = 6 against 4), yet the call has to report the null data.
  transcribe::dump_host_f32("h", nullptr, 4, shape, 2, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {
           "transcribe-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n",
           "transcribe-debug: dump_tensor(\"x\"): null tensor\n",
           "transcribe-debug: dump_tensor: rejecting unsafe name \"a/b\"\n",
           "transcribe-debug: dump_tensor: rejecting unsafe name \"a\\b\"\n",
           "transcribe-debug: dump_tensor: rejecting unsafe name \"\"\n",
           "transcribe-debug: dump_tensor: rejecting unsafe name \"(null)\"\n",
           "transcribe-debug: dump_tensor: rejecting unsafe name \"enc\"\n",
           "transcribe-debug: dump_host_f32(\"h\"): shape product 6 != n_elem 4\n",
           "transcribe-debug: dump_host_f32(\"h\"): non-positive shape[1]=0\n",
           "transcribe-debug: dump_host_f32(\"h\"): missing shape\n",
           "transcribe-debug: dump_host_f32(\"h\"): null data or zero elements\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // An empty dump folder would not reveal a file written one level up, so that place is checked
  // separately.
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "escapeenc.f32"));
}

TEST_F(DumpOn, ScopePrefixNamesTheFiles) {
  ggml_tensor* t = tensor(GGML_TYPE_F32, {2});
  allocate();
  const float v[] = {0.5f, 1.5f};
  ggml_backend_tensor_set(t, v, 0, sizeof v);
  EXPECT_STREQ(transcribe::dump_scope_push("mt.diar"), "mt.diar");
  // The inner scope replaces the outer one rather than adding to it: the file is
  // "stream.chunkenc_out", without "mt.diar".
  transcribe::dump_scope_push("stream.chunk");
  transcribe::dump_tensor("enc_out", t, nullptr);
  // dump_tensor puts the scope in the file name only, while dump_host_f32 below also puts it in
  // the "name" field. Both write the same file, so this check must come before the second dump.
  EXPECT_NE(json("stream.chunkenc_out").find("\"name\": \"enc_out\","), std::string::npos);
  const int64_t shape[] = {2};
  transcribe::dump_host_f32("enc_out", v, 2, shape, 1, nullptr);
  EXPECT_NE(json("stream.chunkenc_out").find("\"name\": \"stream.chunkenc_out\","), std::string::npos);
  transcribe::dump_scope_pop();
  // After one pop the outer scope applies again, which gives "mt.diar" + "x".
  transcribe::dump_host_f32("x", v, 2, shape, 1, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mt.diarx.f32"));
  transcribe::dump_scope_pop();
  transcribe::dump_scope_pop();  // empty stack: nothing happens
  // The same tensor comes back, now flagged as an output, which keeps the ggml graph allocator
  // from reusing its memory for later nodes.
  EXPECT_EQ(transcribe::dump_mark_output(t), t);
  EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_STREQ(transcribe::name_tensor(t, "named")->name, "named");
}

}  // namespace
}  // namespace engine_runtime_env_dump_test
