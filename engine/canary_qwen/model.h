#pragma once
// The Canary-Qwen model and session classes, the family's operations table, its load with the
// post-processing of the weights, and its session creation.
#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/causal_lm.h"
#include "canary_qwen/hparams.h"
#include "canary_qwen/weights.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "parakeet/hparams.h"
#include "text/tokenizer.h"

namespace transcribe::canary_qwen {

// The single-utterance cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 2048;

struct CanaryQwenModel : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  // The encoder's geometry in the shared FastConformer's terms.
  parakeet::ParakeetHParams encoder_hparams;
  Weights weights;
  OneBufferWeights storage;  // the weight context, the backends and the weight buffer
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* f16_ctx = nullptr;
  ggml_backend_buffer_t f16_buffer = nullptr;
  ggml_context* bf16_ctx = nullptr;
  ggml_backend_buffer_t bf16_buffer = nullptr;
  causal_lm::PackedGateUp packed;
  std::unique_ptr<MelFrontend> frontend;
  std::vector<int32_t> prompt_prefix, prompt_suffix;
  ChatTokens chat;

  ~CanaryQwenModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct CanaryQwenSession : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::vector<float> mel;        // mel rows of frames, the last run's
  std::vector<float> positions;  // "pos_emb.in" of the last run
  std::vector<float> audio;      // T_audio rows of output_dim, the last encoder pass's
  bool flash_encoder = false;
  bool flash_decoder = true;

  ~CanaryQwenSession() override;
};

extern const transcribe_arch_ops kCanaryQwenOps;

void init_capabilities(CanaryQwenModel& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The chat turn around the audio: "<|im_start|>user\nTranscribe the following: " before it,
// "<|im_end|>\n<|im_start|>assistant\n" after it. 4 (logged) without a BPE encoder, else the
// encoder's status.
int build_prompt_tokens(CanaryQwenModel& model);
// A run's prompt: the prefix, T_audio copies of the audio placeholder id, the suffix.
std::vector<int32_t> prompt_ids(const CanaryQwenModel& model, int T_audio);
// One scale and shift per channel of every layer's batch norm, on the last backend. 0 or 8.
int fold_batch_norm(CanaryQwenModel& model);
// F16 convolution kernels of the encoder layers as F32 copies. 0 or 8.
int promote_conv_weights_f16(CanaryQwenModel& model);
// On a CPU primary, the BF16 matrices as F32 copies. 0 or 8.
int promote_linear_weights_bf16(CanaryQwenModel& model);

}  // namespace transcribe::canary_qwen
