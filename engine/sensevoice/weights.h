#pragma once
// The SenseVoice tensor catalogue: the CMVN and prompt tables, the SANM layers of the main and the
// further stack with their norms, and the CTC head, bound by name with their types and shapes.
#include <vector>

#include "blocks/sanm.h"
#include "ggml.h"
#include "sensevoice/hparams.h"

namespace transcribe::sensevoice {

struct SenseVoiceTensors {
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;  // [d_input]
  ggml_tensor* prompt_embed = nullptr;                        // [d_input, 16]
  SanmLayerWeights first_layer;                               // "enc.encoders0.0", input width d_input
  std::vector<SanmLayerWeights> layers;                       // "enc.encoders.%d", n_blocks - 1
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<SanmLayerWeights> tp_layers;  // "enc.tp_encoders.%d", tp_blocks
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;  // [d_model, vocab_size], [vocab_size]
};

// The 13 tensors of one SANM layer under `prefix` (input width `in`, width d, feed-forward width f,
// memory kernel k) in catalogue order, refusals logged under `tag`; false at the first one refused.
// The Fun-ASR-Nano encoder is named alike.
bool bind_sanm_layer(ggml_context* meta, const char* tag, const char* prefix, int64_t in, int64_t d, int64_t f,
                     int64_t k, SanmLayerWeights& l);

// Binds every tensor in catalogue order: 0, 1 (null context) or 4 at the first one refused.
int build_sensevoice_weights(ggml_context* meta, const SenseVoiceHParams& hp, SenseVoiceTensors& out);

// The tensors the graphs only multiply by activations (the layers' projections, the head).
std::vector<const ggml_tensor*> multiplied_weights(const SenseVoiceTensors& t);

}  // namespace transcribe::sensevoice
