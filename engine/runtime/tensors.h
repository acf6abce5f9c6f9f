#pragma once
// Binding a family's tensors by name with type and shape checks, streaming their payloads from the
// file into backend memory, host reads of small F32 tables and the CPU-side F16 to F32 promotion of
// pointwise-convolution weights.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"

struct gguf_context;

namespace transcribe {

// 0 when every tensor's payload lies inside a file of `file_size` bytes; otherwise 4 with
// "%s: file truncated or tensor sizes exceed file". Run before anything is allocated for them.
int check_tensor_data_fits(const gguf_context* gguf, uint64_t file_size, const char* tag);

ggml_tensor* check_tensor(ggml_context* meta, const char* name, const ggml_type* allowed, size_t n_allowed,
                          const int64_t* expected_ne, size_t n_expected, const char* tag);

// The type sets of the catalogues: F32 only (vectors, norms, tables), F32 or F16 (convolution
// kernels), and the eleven matrix types F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K.
enum class TensorTypes { f32, conv, weight };
ggml_tensor* check_tensor(ggml_context* meta, const char* name, TensorTypes types, std::initializer_list<int64_t> shape,
                          const char* tag);

// Checks a catalogue in order with check_tensor; after the first failure nothing more is bound and
// `ok` stays false.
struct TensorBinder {
  ggml_context* meta = nullptr;
  const char* tag = nullptr;
  bool ok = true;
  // Put before every name (a diarizer embedded in another model's file); null for none.
  const char* prefix = nullptr;
  // When set, a missing tensor is logged as "<tag>: missing <missing> <full name>" instead of
  // check_tensor's message.
  const char* missing = nullptr;
  // Every extent not listed must be 1 (a higher rank is reported as a mismatch of that extent).
  void bind(ggml_tensor*& slot, TensorTypes types, const char* name, std::initializer_list<int64_t> shape);
};

// Weight memory for every tensor of `meta`, in `buffers`. With the CPU as primary, each tensor of
// `multiplied` (those the graphs only ever multiply by activations, and never read back) goes into
// the first of the CPU's extra buffer types (repacked layouts, AMX) that can multiply it; the rest
// into the primary's own buffer type. 0, or 7 (logged under the tag) when a buffer cannot be had.
int allocate_weights(ggml_context* meta, const BackendSet& backends, const std::vector<const ggml_tensor*>& multiplied,
                     std::vector<ggml_backend_buffer_t>& buffers, const char* tag);

// Reads a tensor's `nbytes` from the file's position into its backend memory: straight into host
// memory, through `staging` otherwise. False on a short read.
bool read_tensor_payload(FILE* f, ggml_tensor* t, size_t nbytes, std::vector<uint8_t>& staging);
// Streams every tensor of `meta` from the file into its memory (read_tensor_payload). 0 or 4.
int load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* meta, const char* tag);

// Reads a model tensor from its backend into host floats, converting 16-bit and quantised types;
// false (logged under the tag) for a null tensor or a type without a conversion.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out, const char* tag);

// A batch norm's weight, bias, running mean and running variance read from the backend and folded
// into per-channel scale = w / sqrt(var + 1e-5) and shift = b - mean * scale; false (logged) when
// one cannot be read.
bool fold_batch_norm(const ggml_tensor* weight, const ggml_tensor* bias, const ggml_tensor* mean,
                     const ggml_tensor* var, std::vector<float>& scale, std::vector<float>& shift, const char* tag);

// 0 read, 1 absent (nothing logged), 2 wrong type, 3 wrong size, 4 read error.
int read_f32_tensor(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                    const char* tag, std::vector<float>& out);

using PromotionList = std::vector<std::pair<ggml_tensor**, ggml_tensor*>>;

// What the messages of one promotion say.
struct PromotionText {
  const char* done;      // a format taking the count
  const char* no_trait;  // warning
  const char* failed;    // the buffer could not be had
};

// Gives each listed weight of type `from` an F32 copy of the same shape and name, all in one weights
// buffer of the primary backend, and points its slot at it; none of that type, nothing. 0 or 8.
int promote_to_f32(const BackendSet& backends, const PromotionList& list, ggml_type from, const PromotionText& text,
                   ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer);
// Weights made at load from loaded ones (packed or promoted copies): their context and buffer, freed
// together.
struct DerivedWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;

  DerivedWeights() = default;
  DerivedWeights(const DerivedWeights&) = delete;
  DerivedWeights& operator=(const DerivedWeights&) = delete;
  ~DerivedWeights();
};

// Gives each listed convolution kernel [K, C_in, C_out] (F16 or F32, contiguous) a copy laid out
// [C_in, K, C_out], as a channels-first signal's patch lies, in one weights buffer of the primary
// backend, the slot pointed at it; the graphs then need no transpose of it. Kernels of another type
// than the first one's keep their slot empty. 0 or 8.
int pack_channels_first_kernels(const BackendSet& backends, const PromotionList& list, const char* tag,
                                ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer);
// On a CPU primary, promote_to_f32 of the listed F16 weights, its messages under the tag.
int promote_conv_pw_to_f32(const BackendSet& backends, PromotionList& list, const char* tag, ggml_context*& out_ctx,
                           ggml_backend_buffer_t& out_buffer);

}  // namespace transcribe
