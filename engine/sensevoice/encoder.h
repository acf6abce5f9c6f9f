#pragma once
// The SenseVoice encoder graph: LFR features behind the four prompt rows, the scaled input plus
// sinusoidal positions, the main and the further SANM stacks with their norms, and the CTC head's
// log-probabilities.
#include <utility>
#include <vector>

#include "ggml.h"
#include "sensevoice/hparams.h"
#include "sensevoice/weights.h"

namespace transcribe::sensevoice {

struct EncoderGraph {
  ggml_tensor* feats = nullptr;          // [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;        // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
  ggml_tensor* pe = nullptr;             // [d_input, T + 4]
  ggml_tensor* attn_pad_mask = nullptr;  // [T + 4, 1, 1, B], padded batches only
  ggml_tensor* conv_pad_mask = nullptr;  // [1, T + 4, B], padded batches only
  ggml_tensor* log_probs = nullptr;      // [vocab_size, T + 4, B]
  std::vector<std::pair<ggml_tensor*, const char*>> named;  // intermediates and their dump stages
  ggml_cgraph* graph = nullptr;
};

// T LFR frames (the longest of a batch), B utterances; `padded` adds the two pad masks when B > 1.
// An empty graph (logged) for a null context or T, B below 1.
EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceTensors& t, const SenseVoiceHParams& hp, int n_frames,
                                 int n_batch, bool padded);

}  // namespace transcribe::sensevoice
