/*
 * Loads a GGUF speech model and prepares the sessions that run it. `load` reads the
 * hyperparameters first, because the limits, the feature extractor and the tensor binding are
 * derived from them, and then loads the weights into one buffer. The bound encoder weights are
 * rewritten after that: batch norms are folded, the Q bias is merged into the position vectors and
 * half-precision pointwise weights are promoted. Contexts and buffers made by these rewrites
 * belong to the model and are released by its destructor.
 */
#include "cohere/model.h"

#include <chrono>

#include "cohere/run.h"
#include "core/log.h"
#include "parakeet/model.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::cohere {

const transcribe_arch_ops kCohereOps = {
    .name = "cohere_asr",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

CohereModel::~CohereModel() {
  // A load that stops early leaves these fields null, so each context is tested before it is
  // freed.
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  safe_backend_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
}

CohereSession::~CohereSession() { kv_cache_free(kv); }

void set_fixed_capabilities(CohereModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

int fold_batch_norm(CohereModel& m) {
  if (m.weights.enc_blocks.empty()) return 0;
  const int s = parakeet::fold_layer_batch_norms(m.weights.enc_blocks, m.hparams.enc_d_model,
                                                 m.weight_buffer.backends.backends.back(), m.bn_ctx, m.bn_buffer,
                                                 "cohere");
  return s == 0 ? 0 : TRANSCRIBE_STATUS_BACKEND_ERROR;
}

void fuse_q_bias(CohereModel& m) {
  // The load refuses a width the heads do not divide, so every block's vectors have D values.
  size_t fused = 0;
  std::vector<float> q, u, v;
  for (parakeet::LayerTensors& l : m.weights.enc_blocks) {
    // Attention adds the Q bias b before u or v, and (q + b) + u equals q + (b + u), so b can move
    // into both vectors. A block that lacks one of the three is skipped.
    if (l.q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
    // All three are read and compared before anything is written, so a failed read or a size
    // mismatch leaves the block as it was.
    if (!read_tensor_to_f32(l.q_b, q, "cohere") || !read_tensor_to_f32(l.pos_bias_u, u, "cohere") ||
        !read_tensor_to_f32(l.pos_bias_v, v, "cohere") || q.size() != u.size() || q.size() != v.size()) {
      continue;
    }
    for (size_t i = 0; i < q.size(); ++i) {
      // With a bias of 0.5, u = 0.25 becomes 0.75 and v = -1.0 becomes -0.5.
      u[i] += q[i];
      v[i] += q[i];
    }
    ggml_backend_tensor_set(l.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(l.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    // Clearing the pointer keeps the bias from being applied twice; a second call would skip this
    // block.
    l.q_b = nullptr;
    ++fused;
  }
  if (fused > 0) log(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

int promote_pointwise_weights(CohereModel& m) {
  PromotionList list;
  for (parakeet::LayerTensors& l : m.weights.enc_blocks) {
    // The list holds addresses of the block's own pointers, so enc_blocks must not be resized
    // before the promotion returns.
    if (l.pw1_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw1_w, l.pw1_w);
    if (l.pw2_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw2_w, l.pw2_w);
  }
  return promote_conv_pw_to_f32(m.weight_buffer.backends, list, "cohere", m.promoted_ctx, m.promoted_buffer);
}

namespace {

void set_limits(CohereModel& m) {
  const CohereHParams& hp = m.hparams;
  m.caps.max_audio_ms = max_audio_ms(hp);
  // Without these four values there is no meaningful frame length, so has_positions and has_budget
  // stay false; only max_audio_ms is set.
  if (hp.max_seq_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return;
  DecodingLimits& d = m.limits;
  d.has_positions = d.has_budget = true;
  d.max_decoder_positions = hp.max_seq_len;
  d.prompt_tokens = kPromptLength;
  d.max_new_tokens = kMaxNewTokens;
  // A subsampling factor of 8 with a hop of 160 samples at 16000 Hz gives 80 ms per encoder frame.
  d.encoder_frame_ms = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
  // The 2 stands for one key and one value vector per layer; starting with int64_t keeps the whole
  // product in 64 bits.
  d.kv_elements_per_token = int64_t{2} * hp.dec_hidden * hp.dec_n_layers;
}

// 0, or 4 for a table that is present but of the wrong type or size; an absent one leaves `out` empty.
int read_optional_table(const transcribe_gguf_file& file, const char* name, size_t count, std::vector<float>& out) {
  const int r = read_f32_tensor(file.gguf, file.path.c_str(), name, count, "cohere", out);
  if (r == 1) out.clear();
  return r == 0 || r == 1 ? 0 : 4;
}

int build_frontend(CohereModel& m, const transcribe_gguf_file& file) {
  const CohereHParams& hp = m.hparams;
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  fc.window = "hann_symmetric";
  fc.normalize = "per_feature";
  if (auto problem = validate_frontend_config(fc)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere: %s", problem->c_str());
    return 4;
  }
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 512 points give 257 per mel
  // row.
  const size_t bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
  if (read_optional_table(file, "frontend.mel_filterbank", static_cast<size_t>(hp.num_mels) * bins, fc.mel_filterbank) ||
      read_optional_table(file, "frontend.window", static_cast<size_t>(hp.win_length), fc.window_weights)) {
    return 4;
  }
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  CohereModel* m = nullptr;
  if (auto s = begin_load(file, kCohereOps, "cohere-asr", &set_fixed_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  set_limits(*m);
  CohereHParams& hp = m->hparams;
  // The vocabulary size comes from the tokenizer's own list, and must be set before the binding
  // below, which receives these hyperparameters.
  hp.vocab_size = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_id = m->vocab.bos_token_id;
  hp.eos_id = m->vocab.eos_token_id;
  // The decode loops stop on this id, so a model without it is refused here.
  if (hp.eos_id < 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->weights); };
  if (int s = load_weights_one_buffer(file, params, "cohere", bind, m->weight_buffer, *m)) {
    return static_cast<transcribe_status>(s);
  }
  // The rewrites work on bound tensors and so must follow the weight load. A block that cannot be
  // fused does not fail the load, unlike the other two steps.
  if (int s = fold_batch_norm(*m)) return static_cast<transcribe_status>(s);
  fuse_q_bias(*m);
  if (int s = promote_pointwise_weights(*m)) return static_cast<transcribe_status>(s);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<CohereSession>(model, kCohereOps, params, out)) return s;
  auto* s = static_cast<CohereSession*>(*out);
  const auto* m = static_cast<const CohereModel*>(model);
  // A caller's struct smaller than 20 bytes is taken not to carry n_ctx, so the field is not read;
  // 0 leaves the capacity to the model's limit.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // These are defaults; the environment is applied afterwards so that it can override them.
  s->flash_encoder = m->weight_buffer.backends.primary_kind != BackendKind::metal;
  s->flash_decoder = true;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::cohere
