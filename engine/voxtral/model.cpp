/*
 * Turns an opened model file into a ready model, opens sessions on it, and offers both through one
 * table of function pointers. A load reads the hyper-parameters first, since the tokenizer checks,
 * the front end and the window check all work from them; the tensors come last, so a file that
 * fails those checks stops before its weights are bound. A session starts with a single-sequence
 * cache that a later run may replace by a larger one.
 */
#include "voxtral/model.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"
#include "voxtral/run.h"

namespace transcribe::voxtral {

const transcribe_arch_ops kVoxtralOps = {
    .name = "voxtral",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

// The body runs before the members are destroyed, so weights still exists while packed is freed.
VoxtralModel::~VoxtralModel() { causal_lm::free_packed_gate_up(packed); }

VoxtralSession::~VoxtralSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

void set_default_capabilities(VoxtralModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 1;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  // The shift binds tighter than the bitwise or, so this sets two separate flags; uint64_t{1}
  // makes the shift 64 bits wide.
  m.features |= uint64_t{1} << TRANSCRIBE_FEATURE_INITIAL_PROMPT | kFamilyFeatureBit;
  m.set_languages({});
}

namespace {

constexpr const char* kTag = "voxtral";

// Needs the hyper-parameters already read. The front end is made only from a configuration that
// passed validation; run and run_batch refuse a model without one.
int build_frontend(VoxtralModel& m, const transcribe_gguf_file& file) {
  FrontendConfig fc = frontend_config(m.hparams);
  fc.global_log_mel_max = 1.5f;
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("voxtral: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

// Steps 2 to 4 of the load: the hyper-parameters, the longest input, the tokenizer's agreement with
// the decoder and the control tokens.
int read_model_definition(VoxtralModel& m, const transcribe_gguf_file& file) {
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  m.caps.max_audio_ms = compute_max_audio_ms(hp);
  const auto pieces = static_cast<int32_t>(m.vocab.tokens.size());
  // Equal sizes give each id the decoder can choose a piece to decode to.
  if (pieces != hp.vocab_size) {
    return load_error("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, hp.vocab_size);
  }
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  // Generation stops at this id and finish_utterance strips it, so a negative one fails the load.
  if (hp.eos_id < 0) return load_error("voxtral: GGUF tokenizer has no eos_token_id");
  return resolve_control_tokens(m.vocab, m.control);
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  VoxtralModel* m = nullptr;
  if (auto s = begin_load(file, kVoxtralOps, "voxtral-mini-3b-2507", &set_default_capabilities, out, m)) return s;
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = check_window(m->hparams)) return static_cast<transcribe_status>(s);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  auto entry = [](DecoderBlock& b) { return causal_lm::GateUpEntry{b.gate, b.up, &b.gate_up}; };
  if (auto s = causal_lm::load_packed_weights(file, params, kTag, bind, m->tensors.dec_blocks, entry, *m)) return s;
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<VoxtralSession>(model, kVoxtralOps, params, out)) return s;
  auto* s = static_cast<VoxtralSession*>(*out);
  const auto* m = static_cast<const VoxtralModel*>(model);
  const HParams& hp = m->hparams;
  // A params struct under 20 bytes is taken as one without n_ctx, which then stays 0.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // Both start on and the environment may change them; with either one off, run_batch works
  // serially.
  s->flash_encoder = s->flash_decoder = true;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return causal_lm::init_session_cache(s->kv, m->weights.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                                       hp.dec_head_dim, hp.dec_n_layers, s->kv_type, kTag);
}

}  // namespace transcribe::voxtral
