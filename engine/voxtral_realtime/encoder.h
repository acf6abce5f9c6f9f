#pragma once
// The realtime Voxtral audio encoder: a causal convolution stem (two kernel-3 convolutions padded
// only before the first frame, the second of stride 2), rotary sliding-window attention layers with
// SwiGLU feed-forwards, the final norm and the projector that stacks downsample_factor consecutive
// frames into one audio embedding. A whole clip at once, or the stem chunk by chunk with its two
// convolution caches carried by the caller.
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml.h"
#include "voxtral_realtime/hparams.h"
#include "voxtral_realtime/weights.h"

namespace transcribe::voxtral_realtime {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in" F32 [num_mel_bins, n_mel], a frame per column
  ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T_enc]
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask" F16 [T_enc, T_enc]
  ggml_tensor* proj_out = nullptr;   // "proj.out" F32 [hidden_size, n_tok]
  ggml_tensor* embedder_out = nullptr;  // "enc.embedder.out" [d_model, T_enc]
  ggml_tensor* enc_out = nullptr;       // "enc.out" [d_model, T_enc]
  std::vector<ggml_tensor*> block_outputs;  // "enc.block.%d.out"
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0, n_tok = 0;
};

struct BatchedEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in.batched" F32 [num_mel_bins, n_mel, B]
  ggml_tensor* positions = nullptr;  // "enc.positions.batched" I32 [T_enc]
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask.batched" F16 [T_enc, T_enc]
  ggml_tensor* proj_out = nullptr;   // "proj.out.batched" F32 [hidden_size, n_tok, B]
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0, n_tok = 0, n_batch = 0;
};

struct EmbedderChunkGraph {
  ggml_tensor* mel_in = nullptr;       // "enc.mel.chunk.in" F32 [num_mel_bins, n_new]
  ggml_tensor* conv0_cache = nullptr;  // "enc.conv0.cache" F32 [num_mel_bins, 2]
  ggml_tensor* conv1_cache = nullptr;  // "enc.conv1.cache" F32 [d_model, 1]
  ggml_tensor* out = nullptr;          // "enc.embedder.chunk.out" [d_model, n_new / 2]
  ggml_tensor* conv1_cache_next = nullptr;  // "enc.conv1.cache.next" [d_model, 1]
  ggml_cgraph* graph = nullptr;
  int32_t n_out = 0;
};

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in" F32 [d_model, n_new]
  ggml_tensor* positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
  ggml_tensor* mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
  ggml_tensor* proj_out = nullptr;   // "enc.chunk.proj_out" [hidden, n_new / downsample_factor]
  ggml_tensor* enc_out = nullptr;    // "enc.chunk.enc_out" [d_model, n_new]
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0, read_len = 0, n_tok = 0;
};

// The streaming encoder's keys and values: every layer's n_ctx rows of n_heads x head_dim values,
// layer i's from row i x n_ctx.
using EncoderKvCache = causal_lm::KvCache;

// The encoder frames of n_mel mel frames: (n_mel - 2) / 2 + 1.
int encoder_frames(int n_mel);

// The whole-clip mask [T_enc, T_enc]: frame j sees frames j - window + 1 .. j.
std::vector<ggml_fp16_t> encoder_mask(int T_enc, int window);

// An empty result (logged) for n_mel <= 4 or fewer encoder frames than one audio token.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel, bool flash);
// The same over B clips of n_mel frames each, positions and mask shared.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel,
                                                int n_batch, bool flash);
// An empty result (logged) for n_new below 2 or odd.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new);

// The layers over n_new stem frames: their keys and values written to cache rows [write_slot,
// write_slot + n_new), attention over rows [read_start, read_start + read_len). An empty result
// (logged) for arguments outside the cache or n_new not a multiple of downsample_factor.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const EncoderKvCache& cache, int n_new, int write_slot, int read_start,
                                            int read_len, bool flash);

}  // namespace transcribe::voxtral_realtime
