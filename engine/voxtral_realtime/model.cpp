/*
 * Loads a realtime Voxtral model and sets up sessions on it, and publishes the table of entry
 * points for running, batching and streaming. Loading goes in a fixed order: the core readers, the
 * hyper-parameters with the tokenizer checks, the mel front end, then the weights, whose binding
 * needs the finished hyper-parameters. A session takes its cache dimensions and backend from the
 * loaded model, which it sees as const, and keeps its own caches until its destructor frees them.
 */
#include "voxtral_realtime/model.h"

#include <chrono>

#include "core/log.h"
#include "core/records.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"
#include "voxtral_realtime/run.h"
#include "voxtral_realtime/stream.h"

namespace transcribe::voxtral_realtime {

const transcribe_arch_ops kOps = {
    .name = "voxtral_realtime",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .stream_prepare = &stream_prepare,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .ext_check = &ext_check,
};

Model::~Model() { causal_lm::free_packed_gate_up(packed); }

// Frees the decoder caches, the streaming encoder's cache and the ada storage. The buffer goes
// before ada_ctx, and a session that never created that context skips the last step.
Session::~Session() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  causal_lm::kv_free(stream.enc_kv);
  safe_backend_buffer_free(ada_buffer);
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

// Passed to begin_load as a callback, so it can't rely on any hyper-parameter: they are read
// afterwards. The feature bit is OR-ed in to keep bits that are already set.
void init_capabilities(Model& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.streaming = 1;
  m.caps.reserved_flag = 1;
  m.caps.max_audio_ms = 0;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

// Accepts one combination only, a stream extension tagged VRST. A null model gives false.
bool ext_check(const transcribe_model* model, int kind, uint32_t tag) {
  return model != nullptr && kind == TRANSCRIBE_EXT_STREAM && tag == make_tag("VRST");
}

namespace {

constexpr const char* kTag = "voxtral_realtime";

int build_frontend(Model& m, const transcribe_gguf_file& file) {
  const HParams& hp = m.hparams;
  FrontendConfig fc = frontend_config(hp);
  // Set separately on top of the shared configuration, and before validation so that the check
  // sees the final values.
  fc.global_log_mel_max = hp.global_log_mel_max;
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("voxtral_realtime: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

// Steps 1 and 2 of the load after the core readers: the hyper-parameters, the tokenizer's
// agreement with the decoder and the control values.
int read_model_definition(Model& m, const transcribe_gguf_file& file) {
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  m.caps.max_audio_ms = 0;
  const auto pieces = static_cast<int32_t>(m.vocab.tokens.size());
  // Token ids index both the tokenizer's pieces and the decoder's vocabulary, so the two sizes
  // must be equal or some ids would have no counterpart.
  if (pieces != hp.vocab_size) {
    return load_error("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, hp.vocab_size);
  }
  m.bos_id = m.vocab.bos_token_id;
  m.eos_id = m.vocab.eos_token_id;
  m.streaming_pad_id = hp.streaming_pad_token_id;
  m.left_pad_tokens = kLeftPadTokens;
  if (m.bos_id < 0 || m.eos_id < 0) return load_error("voxtral_realtime: tokenizer missing bos/eos id");
  if (m.streaming_pad_id < 0) return load_error("voxtral_realtime: invalid streaming_pad token id");
  return 0;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  Model* m = nullptr;
  if (auto s = begin_load(file, kOps, "voxtral-mini-4b-realtime-2602", &init_capabilities, out, m)) return s;
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  // Called back with the tensor metadata during the weight load. It reads m->hparams, so
  // read_model_definition must have succeeded first.
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  // Gives the packer each decoder layer's gate and up tensors, plus the address of gate_up so that
  // the combined tensor can be stored in the layer.
  auto entry = [](DecoderLayer& l) { return causal_lm::GateUpEntry{l.gate, l.up, &l.gate_up}; };
  if (auto s = causal_lm::load_packed_weights(file, params, kTag, bind, m->tensors.dec_layers, entry, *m)) return s;
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<Session>(model, kOps, params, out)) return s;
  auto* s = static_cast<Session*>(*out);
  const auto* m = static_cast<const Model*>(model);
  const HParams& hp = m->hparams;
  // n_ctx is read only when the caller's struct is large enough to contain it: a struct_size of 16
  // gives 0, and 20 or more gives the caller's value.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->flash_encoder = s->flash_decoder = true;
  // Comes after the defaults so that the environment can override either flag.
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  // The cache length is the fixed kSessionCachePositions, not the caller's n_ctx. By this point
  // *out already holds the session, even if the allocation fails.
  if (!causal_lm::kv_init(s->kv, m->weights.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                          hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_type_for_session(s->kv_type))) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
