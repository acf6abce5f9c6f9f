/*
 * Turns an opened GGUF into a ready Canary model and sets up sessions on it. `load` reads the
 * hyper-parameters first, because the audio limit, the vocabulary check, the mel frontend and the
 * encoder geometry are all derived from them. Tensors are then bound, backends selected, and
 * weights allocated and filled; batch norms are folded and pointwise weights promoted last, as
 * both need the weight data in place. A failing step returns its status at once, and the contexts
 * and buffers made so far stay in the model's fields, where the destructor releases them.
 */
#include "canary/model.h"

#include <chrono>
#include <cmath>

#include "canary/run.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"
#include "parakeet/model.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::canary {
namespace {

constexpr const char* kTag = "canary";

// The tokenizer must agree with the head, and the run must know which token ends a transcript.
int check_vocabulary(CanaryModel& m) {
  CanaryHParams& hp = m.hparams;
  const auto n_tokens = static_cast<int64_t>(m.vocab.tokens.size());
  // A GGUF without tokenizer tokens passes this test; the head's size then bounds the ids on its
  // own.
  if (n_tokens > 0 && n_tokens != hp.dec.vocab_size) {
    log(TRANSCRIBE_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
        static_cast<int>(n_tokens), hp.dec.vocab_size);
    return 4;
  }
  // The tokenizer's own end token wins and the special-token key is the fallback: eos_token_id -1
  // with endoftext 3 gives 3. Every decode loop stops on this one id.
  hp.eos_id = m.vocab.eos_token_id >= 0 ? m.vocab.eos_token_id : hp.endoftext;
  if (hp.eos_id < 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
    return 4;
  }
  // Ids run from 0 to vocab_size - 1, so an id equal to vocab_size is refused too. The argmax
  // could not produce such a token, and decoding would then run on to its budget.
  if (hp.eos_id >= hp.dec.vocab_size) {
    log(TRANSCRIBE_LOG_ERROR, "canary: end-of-stream token %d is outside the vocabulary (%d)", hp.eos_id,
        hp.dec.vocab_size);
    return 4;
  }
  return 0;
}

int build_frontend(const transcribe_gguf_file& file, CanaryModel& m) {
  const CanaryHParams& hp = m.hparams;
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  // From here to ceil_frames the settings are constants; hp.window and hp.normalize are not
  // consulted in this function.
  fc.window = "hann_symmetric";
  fc.normalize = "per_feature";
  fc.global_log_mel_max = 1.5f;
  fc.log_clamp_min = 0.0f;
  fc.ceil_frames = false;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 512 gives 257, so a filterbank of
  // 80 mels must hold 80 x 257 = 20560 values.
  const size_t bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
  if (read_f32_tensor(file.gguf, file.path.c_str(), "frontend.mel_filterbank", static_cast<size_t>(hp.num_mels) * bins,
                      kTag, fc.mel_filterbank) > 1 ||
      read_f32_tensor(file.gguf, file.path.c_str(), "frontend.window", static_cast<size_t>(hp.win_length), kTag,
                      fc.window_weights) > 1) {
    return 4;
  }
  if (auto problem = validate_frontend_config(fc)) {
    log(TRANSCRIBE_LOG_ERROR, "canary: %s", problem->c_str());
    return 4;
  }
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

}  // namespace

const transcribe_arch_ops kCanaryOps = {
    .name = "canary",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

// Each buffer goes before the context that describes its tensors, and the backends go last because
// the buffers were allocated from them.
CanaryModel::~CanaryModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  safe_backend_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  for (ggml_backend_buffer_t buffer : weights_buffers) safe_backend_buffer_free(buffer);
  backends.reset();
}

CanarySession::~CanarySession() { kv_cache_free(cache); }

// Handed to begin_load as a callback, so it sets only what needs no hyper-parameters; `load` fills
// in max_audio_ms later. The feature bits are OR-ed in, which keeps those already set.
void set_capabilities(CanaryModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 1;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= kFamilyFeatureBit | uint64_t{1} << TRANSCRIBE_FEATURE_PNC;
}

int fuse_batch_norm(CanaryModel& m) {
  if (m.tensors.encoder.layers.empty()) return 0;
  return parakeet::fold_layer_batch_norms(m.tensors.encoder.layers, m.hparams.enc.d_model,
                                          m.backends.backends.back(), m.bn_ctx, m.bn_buffer, kTag);
}

int promote_pointwise_weights(CanaryModel& m) {
  return parakeet::promote_layer_pointwise(m.tensors.encoder.layers, m.backends, kTag, m.promoted_ctx,
                                           m.promoted_buffer);
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  CanaryModel* m = nullptr;
  if (auto s = begin_load(file, kCanaryOps, "canary", &set_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = compute_max_audio_ms(m->hparams);
  if (int s = check_vocabulary(*m)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(file, *m)) return static_cast<transcribe_status>(s);
  m->encoder_hparams = encoder_geometry(m->hparams);

  GgufHandle g = open_weight_context(file.path, m->tensor_ctx);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Binding precedes allocation because multiplied_weights selects from the bound tensors.
  if (int s = bind_tensors(m->tensor_ctx, m->hparams, m->tensors)) return static_cast<transcribe_status>(s);
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), kTag, m->backends)) {
    return static_cast<transcribe_status>(s);
  }
  m->backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);
  if (int s = allocate_weights(m->tensor_ctx, m->backends, multiplied_weights(m->tensors), m->weights_buffers, kTag)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = load_tensor_data(file.path.c_str(), g.get(), m->tensor_ctx, kTag)) return static_cast<transcribe_status>(s);
  g.reset();
  if (int s = fuse_batch_norm(*m)) return static_cast<transcribe_status>(s);
  if (int s = promote_pointwise_weights(*m)) return static_cast<transcribe_status>(s);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (transcribe_status s = new_session<CanarySession>(model, kCanaryOps, params, out)) return s;
  auto* s = static_cast<CanarySession*>(*out);
  // n_ctx is read only when the caller's struct is large enough to contain it. The 0 used
  // otherwise makes decoder_context take the model's own limit.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  const auto* m = static_cast<const CanaryModel*>(model);
  // Defaults first, environment second, so the environment can override either flag. flash_decoder
  // also decides whether run_batch may decode in a batch.
  s->flash_encoder = m->backends.primary_kind != BackendKind::metal;
  s->flash_decoder = true;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary
