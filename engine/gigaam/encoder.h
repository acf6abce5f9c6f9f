#pragma once
// The GigaAM encoder graph: two stride-2 convolutions, then conformer blocks whose self-attention
// rotates its input (queries and keys come from the rotated input, values from the plain one).
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "gigaam/hparams.h"
#include "gigaam/weights.h"

namespace transcribe::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;         // F32 [T, num_mels, B]
  ggml_tensor* output = nullptr;         // "enc.out" [T', D, B]
  ggml_tensor* attn_pad_mask = nullptr;  // F32 [T', 1, 1, B], additive
  ggml_tensor* conv_pad_mask = nullptr;  // F32 [T', 1, B, 1], multiplicative
  ggml_tensor* stage1_mask = nullptr;    // F32 [(T-1)/2+1, 1, B]
  ggml_tensor* stage2_mask = nullptr;    // F32 [(T-1)/4+1, 1, B]
  ggml_tensor* subsample_out = nullptr;  // [D, T', B]
  ggml_tensor* positions = nullptr;      // I32 [T']
  ggml_tensor* encoded = nullptr;        // "rnnt.encoded" [D, T', B], what both heads read
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Only creates tensors and the graph; the caller allocates, fills the inputs and computes. Masks
// are made for B > 1 with `masks` on. An empty record (logged) for a null context or T < 1.
GigaamEncoderGraph build_encoder(ggml_context* ctx, const GigaamTensors& t, const GigaamHParams& hp, int n_mel_frames,
                                 const char* backend_name, int batch, bool masks);

}  // namespace transcribe::gigaam
