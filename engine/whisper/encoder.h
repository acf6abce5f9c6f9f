#pragma once
// The Whisper encoder graph: convolution stem, learned positions, pre-norm transformer blocks and
// the final norm, from one window of log-mel frames to the states the decoder attends to. The
// network itself is shared with the families that put the same encoder before another decoder.
#include <vector>

#include "ggml.h"
#include "whisper/hparams.h"
#include "whisper/tensors.h"

namespace transcribe::whisper {

// The encoder's weights up to its final norm, whichever family's catalogue holds them.
struct EncoderWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;  // [d_model, positions]
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  const std::vector<EncoderBlock>* blocks = nullptr;
  int n_heads = 0;
};

// The intermediates of encoder_forward, named and marked for dumping.
struct EncoderTaps {
  ggml_tensor *conv1_out = nullptr, *conv2_out = nullptr, *pos_emb = nullptr, *embed_out = nullptr;
  std::vector<ggml_tensor*> block_outputs;  // "enc.block.%d.out"
};

// Frames [n_mels, T_mel] or [n_mels, T_mel, B] (one frame per column) through the stem, the first
// T_mel / 2 positions, the blocks and the final norm: [d_model, T_mel / 2(, B)]. The caller checks
// that T_mel is even and that the positions cover it.
ggml_tensor* encoder_forward(ggml_context* ctx, const EncoderWeights& w, ggml_tensor* mel, bool use_flash,
                             EncoderTaps* taps);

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

// Metadata only, in a no-allocation context. An empty result (with one error line) when the frame
// count is not positive, odd, or longer than the position table allows.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int n_mel_frames,
                                 bool use_flash);

}  // namespace transcribe::whisper
