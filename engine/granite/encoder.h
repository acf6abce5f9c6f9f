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

// The inputs of a Granite conformer over T frames in N blocks of C.
struct EncoderInputs {
  ggml_tensor* mel_in = nullptr;          // "enc.mel_in" [input_dim, T]
  ggml_tensor* attention_dists = nullptr;  // "enc.attention_dists" I32 [C·C]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" [C, C, 1, N]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" [E, N·C − T], only when T < N·C
  int32_t n_blocks = 0, last_valid = 0, block = 0, T = 0;
};

// The geometry of a Granite conformer block.
struct BlockShape {
  int32_t hidden = 0, n_heads = 0, head_dim = 0, conv_kernel = 0, max_pos_emb = 0;
};

EncoderInputs encoder_inputs(ggml_context* ctx, int input_dim, const BlockShape& shape, int C, int T);
// The features (T rows of input_dim), the distances, the mask (zeros, the last block's columns
// past its frames closed) and the zeros of the padding, into allocated inputs.
void upload_encoder_inputs(const EncoderInputs& in, const float* features, const BlockShape& shape);
// One conformer block, x [E, T] through its final norm: half feed-forward, block attention,
// convolution module, half feed-forward. Null (logged) when the attention refuses.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const EncoderInputs& in,
                           const BlockShape& shape);

struct EncoderGraph {
  EncoderInputs in;
  ggml_tensor* output = nullptr;  // "enc.out" [Ce, T]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear = nullptr;
  ggml_tensor *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
};

BlockShape block_shape(const HParams& hp);

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [Ce, T]
  ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad" [Ce, W·M − T], only when positive
  ggml_tensor* output = nullptr;   // "proj.out" [Dh, A]
  ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Hp, Q, M]
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_audio = 0, pad = 0;
};

// Log-mel features of the PCM, frame pairs stacked: T = frames / 2 rows of 2·n_mels values (an odd
// last frame dropped). 1 for no PCM or fewer than two frames, the front end's status, or 4 (logged
// under the tag).
int stack_mel_frames(const MelFrontend& frontend, const float* pcm, int n_samples, int n_threads,
                     std::vector<float>& out, int& T, const char* tag = "granite");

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
