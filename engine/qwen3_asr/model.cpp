/*
 * Builds a model from a GGUF file and opens sessions on it, both reached through the operations
 * table that also carries the run entry points. load works in a fixed order: begin_load supplies
 * the model object, the chat pieces and hyper-parameters are read into it, the front end is built
 * from those, and the weights are bound last. A session takes its cache shape and backend from the
 * model and is run against it later, so the model must outlive its sessions.
 */
#include "qwen3_asr/model.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "qwen3_asr/run.h"
#include "runtime/env.h"
#include "runtime/gguf_meta.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::qwen3_asr {

const transcribe_arch_ops kQwen3AsrOps = {
    .name = "qwen3_asr",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

QwenAsrModel::~QwenAsrModel() { causal_lm::free_packed_gate_up(packed); }

// The session owns both caches, one for single runs and one for batches, and they are allocated
// and released independently.
QwenAsrSession::~QwenAsrSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

void set_default_capabilities(QwenAsrModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

namespace {

constexpr const char* kTag = "qwen3_asr";

// Needs m.hparams already read. The tables go into the configuration before it is validated, and
// MelFrontend is constructed just from one that passed.
int build_frontend(QwenAsrModel& m, const transcribe_gguf_file& file) {
  FrontendConfig fc = frontend_config(m.hparams);
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("qwen3_asr: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

// Step 4 of the load: the chat pieces, the hyper-parameters and the tokenizer's agreement with them.
int read_model_definition(QwenAsrModel& m, const transcribe_gguf_file& file) {
  if (int s = resolve_chat_tokens(m.vocab, m.chat)) return s;
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  m.caps.max_audio_ms = max_audio_ms(hp);
  const auto pieces = static_cast<int32_t>(m.vocab.tokens.size());
  // Token ids index the decoder's embedding rows and its logits, so the two sizes must agree
  // exactly.
  if (pieces != hp.vocab_size) {
    return load_error("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, hp.vocab_size);
  }
  // Generation is given this id as its end mark, and a single run whose last token differs from it
  // is reported as truncated.
  if (m.vocab.eos_token_id < 0) return load_error("qwen3_asr: GGUF tokenizer has no eos_token_id");
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  hp.n_pieces = pieces;
  return 0;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  QwenAsrModel* m = nullptr;
  if (auto s = begin_load(file, kQwen3AsrOps, "qwen3-asr", &set_default_capabilities, out, m)) return s;
  if (int s = gguf_get_string_or(file.gguf, "tokenizer.chat_template", m->chat_template, kTag, "")) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  auto entry = [](DecoderBlock& b) { return causal_lm::GateUpEntry{b.gate, b.up, &b.gate_up}; };
  if (auto s = causal_lm::load_packed_weights(file, params, kTag, bind, m->tensors.dec_blocks, entry, *m)) return s;
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<QwenAsrSession>(model, kQwen3AsrOps, params, out)) return s;
  auto* s = static_cast<QwenAsrSession*>(*out);
  const auto* m = static_cast<const QwenAsrModel*>(model);
  const HParams& hp = m->hparams;
  // A caller whose struct_size is below 20 is taken not to have n_ctx, and 0 is stored instead of
  // reading the field.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->flash_encoder = false;
  s->flash_decoder = true;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return causal_lm::init_session_cache(s->kv, m->weights.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                                       hp.dec_head_dim, hp.dec_n_layers, s->kv_type, kTag);
}

}  // namespace transcribe::qwen3_asr
