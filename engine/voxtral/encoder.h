#pragma once
// The Voxtral audio encoder and projector: one fixed window of log-mel frames through the Whisper
// encoder, its output frames stacked downsample_factor at a time and projected to the decoder's
// width, one audio token per stack. Single-window and batched graphs.
#include <vector>

#include "ggml.h"
#include "voxtral/hparams.h"
#include "voxtral/weights.h"

namespace transcribe::voxtral {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;            // "enc.mel.in" F32 [num_mel_bins, n_mel_frames], a frame per column
  ggml_tensor* proj_out = nullptr;          // "proj.out" F32 [hidden_size, max_source_positions / downsample_factor]
  ggml_tensor* enc_out = nullptr;           // "enc.out" F32 [d_model, max_source_positions]
  std::vector<ggml_tensor*> block_outputs;  // "enc.block.%d.out"
  ggml_cgraph* graph = nullptr;
};

struct BatchedEncoderGraph {
  ggml_tensor* mel_in = nullptr;    // "enc.mel.in.batched" F32 [num_mel_bins, n_mel_frames, n_windows]
  ggml_tensor* proj_out = nullptr;  // "proj.out.batched" F32 [hidden_size, tokens per window, n_windows]
  ggml_cgraph* graph = nullptr;
};

// An empty result (logged) for a null context or a frame count that is not positive and even, or
// not twice max_source_positions.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int n_mel_frames,
                                 bool use_flash);
// The same over n_windows windows at once; flash attention only.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                int n_mel_frames, int n_windows, bool use_flash);

}  // namespace transcribe::voxtral
