#pragma once
// The audio side of Granite Speech: PCM to stacked mel frames, the conformer encoder with block
// attention, mid-stack CTC self-conditioning and the concatenation of captured blocks, and the
// windowed Q-Former that turns every window of encoder frames into a few decoder-width rows.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "granite/hparams.h"
#include "granite/weights.h"

namespace transcribe {
class MelFrontend;
}

namespace transcribe::granite {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;          // "enc.mel_in" [input_dim, T]
  ggml_tensor* attention_dists = nullptr;  // "enc.attention_dists" I32 [C·C]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" [C, C, 1, N]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" [E, N·C − T], only when T < N·C
  ggml_tensor* output = nullptr;           // "enc.out" [Ce, T]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear = nullptr;
  ggml_tensor *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
  int32_t n_blocks = 0, last_valid = 0;
};

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [Ce, T]
  ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad" [Ce, W·M − T], only when positive
  ggml_tensor* output = nullptr;   // "proj.out" [Dh, A]
  ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Hp, Q, M]
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_audio = 0, pad = 0;
};

// Log-mel features of the PCM, frame pairs stacked: T = frames / 2 rows of 2·n_mels values (an odd
// last frame dropped). 1 for no PCM or fewer than two frames, the front end's status, or 4.
int stack_mel_frames(const MelFrontend& frontend, const float* pcm, int n_samples, int n_threads,
                     std::vector<float>& out, int& T);

// Row i (query), column j (key): i − j + max_pos_emb.
std::vector<int32_t> attention_distances(int C, int max_pos_emb);
// C rows of C: minus infinity in the columns from v on when 0 < v < C, else all zero.
std::vector<float> last_block_mask(int C, int v);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T);

// Per window and head, softmax(k·q / sqrt(head_dim)) over the keys times v: q [Hp, Lq, M], k and v
// [Hp, Lk, M]; result [Hp, Lq, M].
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                               int head_dim);

}  // namespace transcribe::granite
