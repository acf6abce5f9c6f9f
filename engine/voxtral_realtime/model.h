#pragma once
// The realtime Voxtral model and session classes, the family's operations table, its capability
// defaults, its load and its session creation.
#include <cstdint>
#include <memory>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"
#include "voxtral_realtime/hparams.h"
#include "voxtral_realtime/weights.h"

namespace transcribe::voxtral_realtime {

// Silent audio tokens before the audio, and the prompt's streaming pads beyond the delay.
inline constexpr int32_t kLeftPadTokens = 32;
// Audio tokens of silence after the audio beyond the delay, so that the last words are emitted.
inline constexpr int32_t kRightPadTokens = 11;
// The decoder cache a session starts with, in positions.
inline constexpr int kSessionCachePositions = 2048;

struct Model : transcribe_model {
  Tokenizer vocab;
  HParams hparams;
  Weights tensors;
  OneBufferWeights weights;
  causal_lm::PackedGateUp packed;
  std::unique_ptr<MelFrontend> frontend;
  int32_t bos_id = -1, streaming_pad_id = 32, eos_id = -1, left_pad_tokens = kLeftPadTokens;

  ~Model() override;
  const Tokenizer* tokenizer() const override { return &vocab; }
};

// What a stream carries from one pass to the next.
struct StreamState {
  std::vector<float> pcm;  // from the current recompute window on
  int64_t dropped = 0;     // samples dropped from the front of pcm
  int32_t delay = -1, interval_ms = 1000;
  int64_t retained_at_pass = 0;
  // Encoder: the key/value cache, its next row, the positions compacted away, the frames so far.
  causal_lm::KvCache enc_kv;
  int32_t write_slot = 0;
  int64_t enc_dropped = 0, enc_frames = 0;
  // The stem: its last two mel frames and last first-convolution frame, the mel frames consumed.
  std::vector<float> conv0, conv1;
  int64_t consumed = 0;
  // Audio embeddings not yet decoded (hidden_size each) and the count decoded before them.
  std::vector<float> queue;
  int64_t queue_dropped = 0, produced = 0;
  bool prefilled = false, finished = false;
  int32_t next_position = 0, last_token = 0;
  std::vector<int32_t> generated;
  int64_t final_total = -1;
  // Microseconds spent on the features, the stem, the encoder (its graphs' computing apart) and the
  // decoder.
  int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

struct Session : transcribe_session {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // its n_batch and n_ctx: what it was made for
  std::vector<float> mel;    // num_mel_bins rows of frames, the last run's
  std::vector<float> audio;  // hidden_size values per audio token, the last run's
  // The per-layer feed-forward norms conditioned on the delay: "ada.scale_all" F32 [hidden, n_layers].
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada_scale = nullptr;
  int32_t ada_delay = -1;
  bool flash_encoder = true;
  bool flash_decoder = true;
  StreamState stream;

  ~Session() override;
};

extern const transcribe_arch_ops kOps;

void init_capabilities(Model& model);
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);

}  // namespace transcribe::voxtral_realtime
