#pragma once
// The Qwen3-ASR audio encoder: mel frames cut into chunks of 2·n_window frames, a stem of three
// stride-2 convolutions per chunk, sinusoidal positions restarting in every chunk, transformer
// blocks over the joined rows, a final LayerNorm and a two-layer projector to the decoder's width.
// Single-utterance and batched graphs, and the host-side inputs they take.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "qwen3_asr/hparams.h"
#include "qwen3_asr/weights.h"

namespace transcribe::qwen3_asr {

struct ChunkPlan {
  int32_t n_frames = 0, chunk_len = 0, n_chunks = 0, last_len = 0;
  int32_t tokens_per_chunk = 0, last_tokens = 0, padded_tokens = 0, valid_tokens = 0;
};

// n_chunks and the rest are 0 when n or n_window is not positive.
ChunkPlan plan_chunks(int n_frames, const HParams& hp);

// Features of `rows` mel bins, `plan.n_frames` frames per row, into [n_chunks][rows][chunk_len]
// floats (the last chunk zero-padded).
void pack_mel_chunks(const float* mel, int rows, const ChunkPlan& plan, float* out);
// count rows of d sinusoids: sin(p·exp(−j·ln(10000)/(d/2 − 1))) in column j, the cosine in d/2 + j.
// Zeros for an odd d or a count below 1.
void chunk_positions(int d, int count, std::vector<float>& out);
// The single utterance's attention mask: nothing is hidden.
std::vector<float> encoder_mask(int valid_tokens);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel_in" F32 [chunk_len, num_mel_bins, 1, n_chunks]
  ggml_tensor* pos_emb = nullptr;    // "enc.pos_emb.in" F32 [d_model, tokens_per_chunk]
  ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask.in" [V, V], F16 with flash, else F32
  ggml_tensor* output = nullptr;     // "enc.proj.out" F32 [output_dim, V]
  ggml_tensor *subsample = nullptr, *pos_add = nullptr, *block_first = nullptr, *block_last = nullptr;
  ggml_tensor* ln_post = nullptr;
  ggml_cgraph* graph = nullptr;
  ChunkPlan plan;
};

struct BatchedEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // F32 [2·n_window, num_mel_bins, 1, batch·chunks_max]
  ggml_tensor* pos_emb = nullptr;    // F32 [d_model, tokens_per_chunk]
  ggml_tensor* attn_mask = nullptr;  // [E, E, 1, batch]
  ggml_tensor* output = nullptr;     // F32 [output_dim, E, batch]
  ggml_cgraph* graph = nullptr;
  int32_t batch = 0, chunks_max = 0, tokens_per_chunk = 0, rows = 0;  // rows = E
};

// The graph's mask type: F32 without flash, F16 with.
inline ggml_type mask_type(bool flash) { return flash ? GGML_TYPE_F16 : GGML_TYPE_F32; }

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b, int d_model,
                           int n_heads, bool flash);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const ChunkPlan& plan,
                                 bool flash);
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                int chunks_max, int batch, bool flash);

}  // namespace transcribe::qwen3_asr
