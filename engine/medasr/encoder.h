#pragma once
// The MedASR encoder graph: a stem of dense layers around two unpadded stride-2 convolutions,
// conformer blocks with rotary attention and weighted residuals, the output norm and the CTC
// projection, all on the backends; only the greedy collapse runs on the host.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "medasr/hparams.h"
#include "medasr/weights.h"

namespace transcribe::medasr {

struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // F32 [num_mels, T, 1, B], frame after frame
  ggml_tensor* positions = nullptr;  // I32 [T']
  std::vector<ggml_tensor*> bn_scale, bn_shift;  // F32 [hidden] inputs, one of each per layer
  ggml_tensor* attn_pad_mask = nullptr;  // F32 [T', 1, 1, B], additive
  ggml_tensor* conv_pad_mask = nullptr;  // F32 [T', 1, B, 1], multiplicative
  ggml_tensor* output = nullptr;         // the raw logits
  ggml_cgraph* graph = nullptr;
  ggml_tensor* subsampling_out = nullptr;
  ggml_tensor *stem_dense0 = nullptr, *stem_conv0 = nullptr, *stem_conv1 = nullptr;
  ggml_tensor *block0_post_ff1 = nullptr, *block0_post_attn = nullptr, *block0_post_conv = nullptr,
              *block0_post_ff2 = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* normalised = nullptr;  // "enc.out_norm.out" [h, T', B]
  ggml_tensor* logits_raw = nullptr;  // "enc.ctc_logits.raw" [V, T', B]
  ggml_tensor* logits = nullptr;      // "enc.ctc_logits" [T', V, B]
};

// Only creates tensors and the graph. An empty record (logged) for a null context or T < 1; the
// caller makes sure T gives at least one encoder frame.
MedAsrEncoderGraph build_encoder(ggml_context* ctx, const MedAsrTensors& t, const MedAsrHParams& hp, int n_mel_frames,
                                 int batch, bool masks);

}  // namespace transcribe::medasr
