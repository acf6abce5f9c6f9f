// Tensor binding checks, payload streaming from real files (whole and truncated), host reads of
// F32 tables and the F16 to F32 promotion on the CPU backend.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "gguf.h"
#include "runtime/backends.h"
#include "runtime/tensors.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace engine_runtime_tensors_test {
namespace {

using engine_test::LogCapture;

// Follows weights from a GGUF file into backend memory: tensors are checked by name, type and
// shape, their payloads are streamed in or read into host vectors, and copies in another type or
// layout are made for the CPU. The tests on files open a small fixture whose metadata context
// holds tensors without data; that context must be allocated on a backend before payloads can be
// loaded into it. The payload is then read through the path, separately from the metadata already
// opened. Failures are checked by return code and exact log text, and the tests release buffers,
// contexts and backends themselves.
std::string toy_path() { return vorsaline::testing::fixture_path("engine/toy.gguf").string(); }

// Owns both the GGUF context and the ggml context of its tensors, and frees them on scope exit.
// Don't copy it, since two copies would free the same contexts. gguf stays null when the file
// cannot be read, so callers test it first.
struct Opened {
  gguf_context* gguf = nullptr;
  ggml_context* meta = nullptr;
  explicit Opened(const std::string& path) {
    // The first field asks for no data: meta receives tensor headers with names, types and shapes,
    // but no memory for the payloads.
    gguf_init_params p{true, &meta};
    gguf = gguf_init_from_file(path.c_str(), p);
  }
  ~Opened() {
    if (gguf != nullptr) gguf_free(gguf);
    if (meta != nullptr) ggml_free(meta);
  }
};

TEST(CheckTensor, TypesAndShapes) {
  // Headers alone are enough, since the checks look at type and shape and not at data.
  ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 1024), "w2");
  ggml_set_name(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 80, 1024, 2), "w3");
  // Q8_0 packs 32 elements into a block, so the row length has to be a multiple of 32.
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2), "q");
  const ggml_type f16_f32[] = {GGML_TYPE_F16, GGML_TYPE_F32};
  const int64_t ne[] = {80, 1024};
  const int64_t ne_wrong[] = {80, 1000};
  // Each rejected row ends in one message. "w3" matches in its first two dimensions and fails on
  // ne[2]=2, where only 1 is allowed beyond the expected shape. "q" differs in shape as well but
  // is reported for its type. An empty type list accepts nothing, and 5 dimensions are more than
  // the four a ggml tensor has.
  const struct {
    const char* name;
    const ggml_type* types;
    size_t n_types;
    const int64_t* ne;
    size_t n_ne;
    const char* error;  // null: accepted
  } cases[] = {
      {"w2", f16_f32, 2, ne, 2, nullptr},
      {"w3", f16_f32, 2, ne, 2, "t: tensor \"w3\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"w2", f16_f32, 2, ne_wrong, 2, "t: tensor \"w2\" shape mismatch: expected ne[1]=1000, got 1024"},
      {"q", f16_f32, 2, ne, 2, "t: tensor \"q\" type mismatch: expected one of {f16,f32}, got q8_0"},
      {"w2", f16_f32, 0, ne, 2, "t: tensor \"w2\" type mismatch: expected one of {}, got f32"},
      {"w2", f16_f32, 2, ne, 5, "t: bad expected_ne size 5 for \"w2\""},
      {"w2", f16_f32, 2, ne, 0, "t: bad expected_ne size 0 for \"w2\""},
      {"none", f16_f32, 2, ne, 2, "t: missing tensor \"none\""},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that an accepted tensor is not blamed for lines logged by an
    // earlier row.
    LogCapture capture;
    ggml_tensor* t = transcribe::check_tensor(ctx, c.name, c.types, c.n_types, c.ne, c.n_ne, "t");
    if (c.error == nullptr) {
      EXPECT_NE(t, nullptr) << c.name;
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_EQ(t, nullptr) << c.name;
      EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, c.error)) << c.error;
    }
  }
  ggml_free(ctx);
}

TEST(LoadTensorData, StreamsEveryPayloadIntoBackendMemory) {
  Opened file(toy_path());
  ASSERT_NE(file.gguf, nullptr);
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  // Gives each tensor in the metadata context its memory; load_tensor_data then fills it.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(file.meta, cpu);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(transcribe::load_tensor_data(toy_path().c_str(), file.gguf, file.meta, "t"), 0);
  std::vector<float> norm(4);
  // 16 bytes are the four floats of norm.
  ggml_backend_tensor_get(ggml_get_tensor(file.meta, "toy.norm"), norm.data(), 0, 16);
  EXPECT_EQ(norm, (std::vector<float>{0.5f, 1.5f, -2.0f, 4.0f}));
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
}

TEST(LoadTensorData, TruncatedLastPayloadIsAShortRead) {
  std::ifstream in(toy_path(), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::ifstream sections_file(vorsaline::testing::fixture_path("engine/toy.sections.json"));
  const auto sections = nlohmann::json::parse(sections_file);
  const size_t cut = static_cast<size_t>(sections["tensor_data"].back()) - 4;  // inside toy.pw
  vorsaline::testing::TempDir dir;
  const auto path = (dir / "cut.gguf").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));

  Opened file(path);  // the metadata reader does not look at payloads
  ASSERT_NE(file.gguf, nullptr);
  LogCapture capture;
  // This check needs only the metadata and the file size, so it can refuse the file before any
  // payload is read.
  EXPECT_EQ(transcribe::check_tensor_data_fits(file.gguf, cut, "t"), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: file truncated or tensor sizes exceed file"));
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(file.meta, cpu);
  // Without that check the shortage shows up only while streaming. toy.pw holds six F16 values,
  // hence the 12 bytes in the message, and the cut leaves fewer than that.
  EXPECT_EQ(transcribe::load_tensor_data(path.c_str(), file.gguf, file.meta, "t"), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: short read for tensor \"toy.pw\" (12 bytes)"));
  // The open metadata does not help here: the payload is read by reopening the path.
  EXPECT_EQ(transcribe::load_tensor_data("/nonexistent.gguf", file.gguf, file.meta, "t"), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: failed to reopen /nonexistent.gguf for tensor data"));
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
}

TEST(ReadF32Tensor, CodesAndMessages) {
  Opened file(toy_path());
  ASSERT_NE(file.gguf, nullptr);
  const std::string p = toy_path();
  // A value put in beforehand shows that an absent tensor empties the output.
  std::vector<float> out = {9.0f};
  {
    LogCapture capture;
    // Absence has its own code and logs nothing, so a caller can treat the tensor as optional. The
    // failures below each log a message.
    EXPECT_EQ(transcribe::read_f32_tensor(file.gguf, p.c_str(), "absent", 0, "t", out), 1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(out.empty());
  }
  LogCapture capture;
  EXPECT_EQ(transcribe::read_f32_tensor(file.gguf, p.c_str(), "toy.pw", 0, "t", out), 2);
  // The numbers are ggml type codes: 1 is F16 and 0 is F32. No conversion is attempted.
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: tensor \"toy.pw\" has type 1, expected F32 (0)"));
  EXPECT_EQ(transcribe::read_f32_tensor(file.gguf, p.c_str(), "toy.norm", 5, "t", out), 3);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: tensor \"toy.norm\" has 4 elements, expected 5"));
  // Type and count are right this time, so only the path can make the call fail.
  EXPECT_EQ(transcribe::read_f32_tensor(file.gguf, "/nonexistent.gguf", "toy.norm", 4, "t", out), 4);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: failed to open /nonexistent.gguf for tensor \"toy.norm\""));
  ASSERT_EQ(transcribe::read_f32_tensor(file.gguf, p.c_str(), "toy.norm", 4, "t", out), 0);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 1.5f, -2.0f, 4.0f}));
}

TEST(PromoteConvPw, CpuPrimaryGetsF32CopiesOthersNothing) {
  Opened file(toy_path());
  ASSERT_NE(file.gguf, nullptr);
  transcribe::BackendSet set;
  ASSERT_EQ(transcribe::select_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "t", set), 0);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(file.meta, set.primary);
  ASSERT_EQ(transcribe::load_tensor_data(toy_path().c_str(), file.gguf, file.meta, "t"), 0);
  ggml_tensor* pw = ggml_get_tensor(file.meta, "toy.pw");
  // The list holds the address of this pointer together with the source tensor. Promotion
  // redirects the pointer to the new copy and leaves pw as it is.
  ggml_tensor* slot = pw;
  transcribe::PromotionList list = {{&slot, pw}};

  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t promoted = nullptr;
  // Only the recorded kind changes; the weights stay in CPU memory. That is enough to show that
  // the kind decides, and that the call then succeeds without creating a context or touching the
  // slot.
  set.primary_kind = transcribe::BackendKind::metal;  // as if the weights lived on a GPU
  EXPECT_EQ(transcribe::promote_conv_pw_to_f32(set, list, "t", ctx, promoted), 0);
  EXPECT_EQ(slot, pw);
  EXPECT_EQ(ctx, nullptr);
  set.primary_kind = transcribe::BackendKind::cpu;

  LogCapture capture;
  // On success ctx and promoted hold the copies and belong to the caller, who frees them below.
  ASSERT_EQ(transcribe::promote_conv_pw_to_f32(set, list, "t", ctx, promoted), 0);
  ASSERT_NE(slot, pw);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  EXPECT_EQ(slot->ne[0], 2);
  EXPECT_EQ(slot->ne[1], 3);
  EXPECT_STREQ(slot->name, "toy.pw");
  std::vector<float> values(6);
  ggml_backend_tensor_get(slot, values.data(), 0, 24);
  // These values are exact in F16, so the comparison after widening can be exact too.
  EXPECT_EQ(values, (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f}));
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_INFO, "t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
  transcribe::safe_backend_buffer_free(promoted);
  ggml_free(ctx);
  ggml_backend_buffer_free(buffer);
}

// Each listed kernel [K, C_in, C_out] of the first one's type gets a copy [C_in, K, C_out] with the
// same values, its name and a slot; one of another type keeps its slot empty.
TEST(PackChannelsFirstKernels, CopiesEachKernelChannelsFastest) {
  transcribe::BackendSet set;
  ASSERT_EQ(transcribe::select_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "t", set), 0);
  ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* meta = ggml_init(ip);
  ggml_tensor* first = ggml_new_tensor_3d(meta, GGML_TYPE_F16, 3, 2, 4);
  ggml_tensor* second = ggml_new_tensor_3d(meta, GGML_TYPE_F16, 7, 5, 1);
  // Its type differs from that of the first list entry, which sets the type for the whole list, so
  // its slot must stay null.
  ggml_tensor* other = ggml_new_tensor_3d(meta, GGML_TYPE_F32, 3, 2, 2);
  ggml_set_name(first, "k.first");
  // Both source kernels need their data before packing, which copies the values.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(meta, set.primary);
  ASSERT_NE(buffer, nullptr);
  // Value i at element i: small integers, exact in F16.
  for (ggml_tensor* t : {first, second}) {
    std::vector<ggml_fp16_t> v(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp32_to_fp16(static_cast<float>(i));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  ggml_tensor *packed_first = nullptr, *packed_second = nullptr, *packed_other = nullptr;
  const transcribe::PromotionList list{{&packed_first, first}, {&packed_second, second}, {&packed_other, other}};
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t packed = nullptr;
  ASSERT_EQ(transcribe::pack_channels_first_kernels(set, list, "t", ctx, packed), 0);
  EXPECT_EQ(packed_other, nullptr);
  // The pairs copy the slot pointers, so they have to be built after the packing call has filled
  // them.
  for (const auto& [slot, source] : {std::pair{packed_first, first}, std::pair{packed_second, second}}) {
    ASSERT_NE(slot, nullptr);
    const int64_t k = source->ne[0], c = source->ne[1], o_n = source->ne[2];
    EXPECT_EQ(slot->type, GGML_TYPE_F16);
    EXPECT_EQ(std::vector<int64_t>(slot->ne, slot->ne + 3), (std::vector<int64_t>{c, k, o_n}));
    EXPECT_STREQ(slot->name, source->name);
    std::vector<ggml_fp16_t> v(static_cast<size_t>(ggml_nelements(slot)));
    ggml_backend_tensor_get(slot, v.data(), 0, ggml_nbytes(slot));
    for (int64_t o = 0; o < o_n; ++o) {
      for (int64_t t = 0; t < k; ++t) {
        for (int64_t i = 0; i < c; ++i) {
          // Packed, the channel i varies fastest; in the source, the position t does. With k = 3
          // and c = 2, taking o = 0, t = 1, i = 0 gives packed index (0 * 3 + 1) * 2 + 0 = 2 and
          // source index (0 * 2 + 0) * 3 + 1 = 1. As each source element holds its own index,
          // packed element 2 must be 1.
          EXPECT_EQ(ggml_fp16_to_fp32(v[static_cast<size_t>((o * k + t) * c + i)]),
                    static_cast<float>((o * c + i) * k + t));
        }
      }
    }
  }
  // The copies have a buffer and a context of their own, released separately from those of the
  // source kernels.
  transcribe::safe_backend_buffer_free(packed);
  ggml_free(ctx);
  ggml_backend_buffer_free(buffer);
  ggml_free(meta);
}

}  // namespace
}  // namespace engine_runtime_tensors_test
