#pragma once
// The Sortformer tensor catalogue: the FastConformer encoder (the Parakeet catalogue, shapes and
// types checked alike), the post-LN transformer and the speaker head, bound by name under a prefix
// (empty for a Sortformer file, the diarizer's prefix inside a Parakeet file).
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/hparams.h"
#include "parakeet/weights.h"
#include "sortformer/hparams.h"

struct gguf_context;

namespace transcribe::sortformer {

struct TransformerLayerWeights {
  ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerHeadWeights {
  ggml_tensor *encoder_proj_w = nullptr, *encoder_proj_b = nullptr;
  std::vector<TransformerLayerWeights> layers;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_spk_head_w = nullptr, *single_spk_head_b = nullptr;
  ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr;  // checked, not used by the network
};

// A diarizer: a Sortformer file's, or the one a Parakeet file embeds. The encoder weights are the
// Parakeet records (their head tensors stay empty); the layers' fused batch norm lives in the
// owner's batch-norm context.
struct Diarizer {
  SortformerHParams hparams;
  parakeet::ParakeetHParams encoder;
  parakeet::ParakeetWeights encoder_weights;
  SortformerHeadWeights head;
};

// 0, 1 without a context, 4 (logged) at the first missing or mismatched tensor.
int bind_encoder_tensors(ggml_context* meta, const parakeet::ParakeetHParams& encoder, parakeet::ParakeetWeights& w,
                         const char* prefix);
int bind_head_tensors(ggml_context* meta, const SortformerHParams& hp, SortformerHeadWeights& w, const char* prefix);

// Each encoder layer's batch norm folded into its scale and shift, held in a new context and buffer
// on `backend`: 0, 8 when they cannot be allocated, 4 when a norm cannot be read.
int fuse_batch_norm(parakeet::ParakeetWeights& w, int32_t d_model, ggml_backend_t backend, ggml_context*& ctx,
                    ggml_backend_buffer_t& buffer);

// A diarizer embedded in another model's file: the stt.sortformer.* keys of `gguf` and the tensors
// under `prefix` in the host model's tensor context (allocated and read with the host's weights).
// 0, 1 without metadata or context, else the failing step's status.
int load_embedded(const gguf_context* gguf, ggml_context* meta, const char* prefix, Diarizer& out);
int fuse_embedded_batch_norm(Diarizer& diarizer, ggml_backend_t backend, ggml_context*& ctx,
                             ggml_backend_buffer_t& buffer);

}  // namespace transcribe::sortformer
