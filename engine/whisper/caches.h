#pragma once
// Device buffers a Whisper session works in: the encoder output of the last window and the decoder
// caches (self-attention keys and values per position, cross-attention keys and values per encoder
// frame), single-stream and batched.
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {

struct WhisperEncoderOutput {
  ggml_tensor* tensor = nullptr;  // "enc_out" F32 [d_model, n_frames]
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t d_model = 0;
  int32_t n_frames = 0;
};

// Layer i of a self cache holds positions [i·n_ctx, (i+1)·n_ctx) of d_model elements each (times
// n_batch sequences when batched); the cross caches alike with n_cross_cap positions.
struct WhisperKvCache {
  ggml_tensor* kv_self_k = nullptr;
  ggml_tensor* kv_self_v = nullptr;
  ggml_tensor* kv_cross_k = nullptr;
  ggml_tensor* kv_cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_batch = 1;
  int32_t n_past = 0;
  int32_t n_past_copy = 0;
  int32_t n_cross = 0;
  int32_t n_cross_cap = 0;
  bool cross_filled = false;
};

// A context for n_tensors tensor descriptions, without data.
ggml_context* metadata_context(int n_tensors);
// d_model x n_layers x positions x n_batch elements of a cache, false when it overflows.
bool cache_elements(int d_model, int n_layers, int positions, int n_batch, int64_t& out);

bool enc_out_init(WhisperEncoderOutput& out, ggml_backend_t backend, int d_model, int n_frames);
void enc_out_free(WhisperEncoderOutput& out);

// kv_type 0 F32 or 1 F16; the cross capacity is n_cross rounded up to a multiple of 256.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   int kv_type);
// n_batch sequences, cross capacity exactly n_cross; n_batch <= 1 is kv_cache_init.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, int kv_type);
void kv_cache_free(WhisperKvCache& cache);

}  // namespace transcribe::whisper
