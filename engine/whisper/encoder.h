#pragma once
// The Whisper encoder graph: convolution stem, learned positions, pre-norm transformer blocks and
// the final norm, from one window of log-mel frames to the states the decoder attends to.
#include <vector>

#include "ggml.h"
#include "whisper/hparams.h"
#include "whisper/tensors.h"

namespace transcribe::whisper {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 [n_mels, T_mel], frame-major
  ggml_tensor* out = nullptr;     // "enc.final" F32 [d_model, T_mel / 2]
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_block_out = nullptr;
  ggml_tensor* last_block_out = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_cgraph* graph = nullptr;
};

constexpr size_t kEncoderGraphNodes = 8192;

// The stem shared with the families that carry a Whisper encoder: over x [T_mel, n_mels] (time
// fastest) a convolution of stride 1 and one of stride 2, both of kernel 3 and padding 1, each
// with its bias and GELU; `first` [D, T_mel] and the result [D, T_mel / 2].
struct Stem {
  ggml_tensor* first = nullptr;
  ggml_tensor* out = nullptr;
};
Stem encoder_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w, ggml_tensor* conv0_b, ggml_tensor* conv1_w,
                  ggml_tensor* conv1_b);
// One pre-norm block over x [D, T] with n_heads heads and no attention mask.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, int n_heads, bool use_flash);

// Metadata only, in a no-allocation context. An empty result (with one error line) when the frame
// count is not positive, odd, or longer than the position table allows.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int n_mel_frames,
                                 bool use_flash);

}  // namespace transcribe::whisper
