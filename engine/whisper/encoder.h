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

// Metadata only, in a no-allocation context. An empty result (with one error line) when the frame
// count is not positive, odd, or longer than the position table allows.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int n_mel_frames,
                                 bool use_flash);

}  // namespace transcribe::whisper
