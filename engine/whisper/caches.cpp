/*
 * Allocates and releases the device memory behind the encoder output and the decoder caches. Each
 * init describes its tensors in a context without data, then has the backend place them all in one
 * buffer; build does this for the single and the batched cache alike. The struct owns both context
 * and buffer, and a failed allocation leaves it empty.
 */
#include "whisper/caches.h"

#include "core/log.h"
#include "runtime/backends.h"

namespace transcribe::whisper {
ggml_context* metadata_context(int n_tensors) {
  // The last argument turns data allocation off, so the context needs room only for the tensor
  // headers and a little spare.
  ggml_init_params p{ggml_tensor_overhead() * static_cast<size_t>(n_tensors) + 256, nullptr, true};
  return ggml_init(p);
}

bool cache_elements(int d_model, int n_layers, int positions, int n_batch, int64_t& out) {
  if (d_model < 1 || n_layers < 1 || positions < 1 || n_batch < 1) return false;
  int64_t n = d_model;
  // Every product is checked, and out is written only when all of them fit. For 384 x 4 x 448 x 8
  // it becomes 5505024.
  return !__builtin_mul_overflow(n, static_cast<int64_t>(n_layers), &n) &&
         !__builtin_mul_overflow(n, static_cast<int64_t>(positions), &n) &&
         !__builtin_mul_overflow(n, static_cast<int64_t>(n_batch), &n) && (out = n, true);
}

namespace {

// Expects a cache already freed, since ctx is overwritten. Both sizes are checked before anything
// is allocated, so a refusal there has nothing to undo.
bool build(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int cross_cap, int d_model,
           int n_layers, int n_batch, int kv_type, const char* what) {
  int64_t self_n = 0, cross_n = 0;
  if (!cache_elements(d_model, n_layers, n_ctx, n_batch, self_n) ||
      !cache_elements(d_model, n_layers, cross_cap, n_batch, cross_n)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: invalid size (n_ctx=%d n_cross=%d d_model=%d n_layers=%d n_batch=%d)", what, n_ctx,
        n_cross, d_model, n_layers, n_batch);
    return false;
  }
  // Room for exactly the four tensors below; a fifth would need a larger count.
  cache.ctx = metadata_context(4);
  if (cache.ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", what);
    return false;
  }
  const auto type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const bool batched = n_batch > 1;
  cache.kv_self_k = ggml_new_tensor_1d(cache.ctx, type, self_n);
  cache.kv_self_v = ggml_new_tensor_1d(cache.ctx, type, self_n);
  cache.kv_cross_k = ggml_new_tensor_1d(cache.ctx, type, cross_n);
  cache.kv_cross_v = ggml_new_tensor_1d(cache.ctx, type, cross_n);
  ggml_set_name(cache.kv_self_k, batched ? "kv_self_k_b" : "kv_self_k");
  ggml_set_name(cache.kv_self_v, batched ? "kv_self_v_b" : "kv_self_v");
  ggml_set_name(cache.kv_cross_k, batched ? "kv_cross_k_b" : "kv_cross_k");
  ggml_set_name(cache.kv_cross_v, batched ? "kv_cross_v_b" : "kv_cross_v");
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", what);
    // The context is freed and the struct reset together, so no later free meets a stale handle.
    ggml_free(cache.ctx);
    cache = WhisperKvCache{};
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.n_batch = n_batch;
  cache.n_past = 0;
  cache.n_past_copy = 0;
  // n_cross is the length asked for, n_cross_cap the stride between layers; they differ when the
  // capacity was rounded up.
  cache.n_cross = n_cross;
  cache.n_cross_cap = cross_cap;
  cache.cross_filled = false;
  return true;
}

}  // namespace

bool enc_out_init(WhisperEncoderOutput& out, ggml_backend_t backend, int d_model, int n_frames) {
  enc_out_free(out);
  out.ctx = metadata_context(1);
  if (out.ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d_model, n_frames);
  ggml_set_name(out.tensor, "enc_out");
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
  if (out.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    ggml_free(out.ctx);
    out = WhisperEncoderOutput{};
    return false;
  }
  out.d_model = d_model;
  out.n_frames = n_frames;
  return true;
}

void enc_out_free(WhisperEncoderOutput& out) {
  safe_backend_buffer_free(out.buffer);
  if (out.ctx != nullptr) ggml_free(out.ctx);
  out = WhisperEncoderOutput{};
}

bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   int kv_type) {
  // Tested before the free, so an unsupported type leaves the existing cache untouched.
  if (kv_type < 0 || kv_type >= 2) {
    log(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  kv_cache_free(cache);
  // 1500 frames give a capacity of 1536. Zero stays zero, which build then refuses as an invalid
  // size.
  const int cross_cap = n_cross > 0 ? (n_cross + 255) / 256 * 256 : 0;
  return build(cache, backend, n_ctx, n_cross, cross_cap, d_model, n_layers, 1, kv_type, "whisper kv_cache");
}

bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, int kv_type) {
  // A batch of one therefore gets the rounded capacity and the tensor names without the batch
  // suffix.
  if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, kv_type);
  if (kv_type < 0 || kv_type >= 2) {
    log(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", kv_type);
    return false;
  }
  kv_cache_free(cache);
  return build(cache, backend, n_ctx, n_cross, n_cross, d_model, n_layers, n_batch, kv_type,
               "whisper kv_cache(batched)");
}

void kv_cache_free(WhisperKvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  // Resetting also zeroes the sizes and cross_filled, so the cache no longer passes for a filled
  // one.
  cache = WhisperKvCache{};
}

}  // namespace transcribe::whisper
