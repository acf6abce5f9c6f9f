/*
 * Builds a model from a GGUF file and prepares sessions for it. The load depends on its order: the
 * hyper-parameters are read and checked against the tokenizer, the mel front end is made from
 * them, and the weights come last because binding the tensors needs the hyper-parameters too. A
 * failed check ends the load at once, so later steps can count on the values before them. A
 * session starts with a cache for one utterance; the batched cache stays unmade until a batch
 * needs it.
 */
#include "moss/model.h"

#include <chrono>
#include <memory>
#include <utility>

#include "core/log.h"
#include "moss/run.h"
#include "runtime/env.h"
#include "runtime/gguf_meta.h"
#include "runtime/threads.h"

namespace transcribe::moss {

const transcribe_arch_ops kMossOps = {
    .name = "moss",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

MossModel::~MossModel() { causal_lm::free_packed_gate_up(packed); }

MossSession::~MossSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

// Handed to begin_load before the hyper-parameters are read, so nothing here may depend on them.
void set_default_capabilities(MossModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m.caps.translate = 0;
  m.features |= kFamilyFeatureBit;
  m.features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  m.set_languages({});
}

namespace {

constexpr const char* kTag = "moss";

// Step 4 and 5 of the load: the hyper-parameters and the tokenizer's agreement with them.
int read_model_definition(MossModel& m, const transcribe_gguf_file& file) {
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  // Ids are picked from vocab_size logits and decoded with the tokenizer's tokens; with unequal
  // sizes an id could have no token, or a token no logit.
  if (hp.n_vocab != hp.vocab_size) {
    return load_error("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  }
  // Generation ends at this id; with -1 no picked token could match it and runs would go on to
  // their cap.
  if (hp.eos_id < 0) return load_error("moss: GGUF tokenizer has no eos_token_id");
  return 0;
}

int build_frontend(MossModel& m, const transcribe_gguf_file& file) {
  FrontendConfig fc = frontend_config(m.hparams);
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("moss: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  MossModel* m = nullptr;
  if (auto s = begin_load(file, kMossOps, "moss-transcribe-diarize", &set_default_capabilities, out, m)) return s;
  // The prompt is made of the file's token ids; the template is kept for callers only, and a
  // mistyped one is logged and left empty.
  gguf_get_string_or(file.gguf, "tokenizer.chat_template", m->chat_template, kTag, "");
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  auto entry = [](DecoderBlock& b) { return causal_lm::GateUpEntry{b.w_gate, b.w_up, &b.w_gate_up}; };
  if (auto s = causal_lm::load_packed_weights(file, params, kTag, bind, m->tensors.dec_blocks, entry, *m)) return s;
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<MossSession>(model, kMossOps, params, out)) return s;
  auto* s = static_cast<MossSession*>(*out);
  const auto* m = static_cast<const MossModel*>(model);
  const HParams& hp = m->hparams;
  // Read only when the caller's struct is large enough to hold the field: a struct_size of 16
  // leaves n_ctx at 0.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_attn_env(s->encoder_use_flash, s->decoder_use_flash);
  // Room for 2048 positions; a run whose prompt and output need more replaces it in decode.
  if (!causal_lm::kv_init(s->kv, m->weights.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                          hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_type_for_session(s->kv_type))) {
    log(TRANSCRIBE_LOG_ERROR, "moss init_context: KV cache allocation failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
