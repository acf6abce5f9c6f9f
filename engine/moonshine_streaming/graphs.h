#pragma once
// The streaming Moonshine graphs: the encoder over any frame-aligned slice of samples, its
// self-attention restricted per layer by a sliding-window mask; the adapter that adds absolute
// positions (and projects to the decoder width); the per-frame cross key/value projection and the
// commit of the host's keys and values into the cache. The decoder graphs and the cache are the
// Moonshine ones, over this family's decoder view.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "moonshine/graphs.h"
#include "moonshine_streaming/hparams.h"
#include "moonshine_streaming/weights.h"

namespace transcribe::moonshine_streaming {

using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
  std::vector<ggml_tensor*> masks;  // "enc.swa_mask.%d" F32 [T_enc, T_enc]
  ggml_tensor *cmvn_out = nullptr, *comp_out = nullptr, *linear_out = nullptr;
  ggml_tensor *conv1_out = nullptr, *conv2_out = nullptr;
  std::vector<ggml_tensor*> block_outputs;  // "enc.block.%d.out" of the selected blocks, else null
  ggml_tensor* final_out = nullptr;         // "enc.final" [D, T_enc]
  int32_t t_enc = 0;
  ggml_cgraph* graph = nullptr;
};

struct AdapterGraph {
  ggml_tensor* encoder_in = nullptr;  // "adapter.encoder_in" F32 [D, T]
  ggml_tensor* pos_ids = nullptr;     // "adapter.pos_ids" I32 [T]
  ggml_tensor* pos_emb = nullptr;     // "adapter.pos_emb" [D, T]
  ggml_tensor* out = nullptr;         // "adapter.out" [Dd, T]
  ggml_cgraph* graph = nullptr;
};

struct CrossKvProjGraph {
  ggml_tensor* input = nullptr;  // "dec.encoder_in_adapted.proj" F32 [Dd, n_frames]
  std::vector<ggml_tensor*> k, v;  // "xkv.proj.k.%d", "xkv.proj.v.%d" [Dd, n_frames]
  ggml_cgraph* graph = nullptr;
};

struct CrossKvCommitGraph {
  std::vector<ggml_tensor*> k_in, v_in;  // "xkv.commit.k_in.%d", "xkv.commit.v_in.%d" F32 [Dd, T - first]
  ggml_cgraph* graph = nullptr;
};

// Row q (query), column k (key) of a T x T matrix: 0 when q - left < k < q + right, else -inf.
void fill_sliding_window_mask(int T, int left, int right, float* out);
// Whether block i of n_layers is named and dumped: all of up to 8, else the first, the last and
// those at a quarter, half and three quarters (rounded half to even).
bool dump_block_selected(size_t i, size_t n_layers);
// Encoder frames of a slice of n samples (a multiple of frame_len): ceil(ceil(n / frame_len / 2) / 2).
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples);

// The decoder as the Moonshine graphs see it, with this family's output head.
moonshine::DecoderView decoder_view(const MoonshineStreamingTensors& t, const MoonshineStreamingHParams& hp);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHParams& hp, int n_samples, bool flash);
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHParams& hp, int T);
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                           const MoonshineStreamingHParams& hp, int n_frames);
// Frames first .. T - 1 of the host's keys and values into the cache (the earlier ones are there).
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int first, int T);

}  // namespace transcribe::moonshine_streaming
