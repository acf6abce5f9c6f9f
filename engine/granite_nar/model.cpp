/*
 * Turns an opened GGUF file into a ready model and creates the sessions that run on it. load keeps
 * a fixed order: hyper-parameters and tokenizer checks, the mel front end, the weights, the
 * encoder's folded batch norms, and last the decoder stack, which copies tensor pointers that the
 * weight step has filled in. A step that fails returns its status at once, and the later ones do
 * not run.
 */
#include "granite_nar/model.h"

#include <chrono>

#include "core/log.h"
#include "granite/model.h"
#include "granite_nar/run.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::granite_nar {

const transcribe_arch_ops kGraniteNarOps = {
    .name = "granite_speech_nar",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
};

// Frees what fold_batch_norm allocated apart from storage. This body runs before the members are
// destroyed, so the backends held in storage still exist when the buffer is released. After a load
// that stopped before the fold, both pointers are still null.
GraniteNarModel::~GraniteNarModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
}

void init_capabilities(GraniteNarModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

namespace {

constexpr const char* kTag = "granite_nar";

int read_model_definition(GraniteNarModel& m, const transcribe_gguf_file& file) {
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  // The tokenizer's ids replace whatever read_hparams stored. A negative EOS ends the load because
  // run needs that id twice, to expand the tokens with slots and to collapse the argmax.
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  if (hp.eos_id < 0) return load_error("granite_nar: tokenizer has no eos_token_id");
  const auto pieces = static_cast<int32_t>(m.vocab.tokens.size());
  // vocab_size is both the row count of the embedding table and the width of a logit row, so with
  // a smaller tokenizer the argmax could pick ids that have no piece.
  if (pieces != hp.vocab_size) {
    return load_error("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", pieces, hp.vocab_size);
  }
  m.caps.max_audio_ms = max_audio_ms(hp);
  return 0;
}

int build_frontend(GraniteNarModel& m, const transcribe_gguf_file& file) {
  const HParams& hp = m.hparams;
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = 0.0f;
  fc.f_min = 0.0f;
  // The upper band edge is half the sample rate, 8000 Hz for 16000 Hz audio.
  fc.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  fc.pad_mode = hp.pad_mode;
  fc.window = hp.window;
  fc.normalize = hp.normalize;
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("granite_nar: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

causal_lm::Stack decoder_stack(const Weights& w, const HParams& hp) {
  causal_lm::Stack s;
  s.token_embd = w.token_embd;
  s.output_norm = w.output_norm;
  // The output matrix is the token embedding itself, so the two share one tensor. The stack holds
  // plain pointers into the model's weights and owns nothing.
  s.output = w.token_embd;
  for (const DecoderLayer& l : w.dec) {
    causal_lm::LayerWeights lw;
    lw.attn_norm = l.norm_attn;
    lw.ffn_norm = l.norm_ffn;
    lw.wq = l.q;
    lw.wk = l.k;
    lw.wv = l.v;
    lw.wo = l.o;
    lw.ffn_gate = l.gate;
    lw.ffn_up = l.up;
    lw.ffn_down = l.down;
    s.layers.push_back(lw);
  }
  s.hp.n_head = hp.dec_n_heads;
  s.hp.n_head_kv = hp.dec_n_kv_heads;
  s.hp.head_dim = hp.dec_head_dim;
  s.hp.n_ctx_orig = hp.max_position_embeddings;
  s.hp.rms_eps = hp.rms_norm_eps;
  s.hp.rope_freq_base = hp.rope_theta;
  s.hp.attn_scale = hp.attention_multiplier;
  s.hp.residual_scale = hp.residual_multiplier;
  s.embedding_scale = hp.embedding_multiplier;
  return s;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  GraniteNarModel* m = nullptr;
  if (auto s = begin_load(file, kGraniteNarOps, "granite-speech-nar", &init_capabilities, out, m)) return s;
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->weights); };
  if (int s = load_weights_one_buffer(file, params, kTag, bind, m->storage, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = granite::fold_batch_norm(m->weights.enc, m->storage.backends.backends.back(), m->bn_ctx, m->bn_buffer,
                                       kTag)) {
    return static_cast<transcribe_status>(s);
  }
  m->stack = decoder_stack(m->weights, m->hparams);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<GraniteNarSession>(model, kGraniteNarOps, params, out)) return s;
  auto* s = static_cast<GraniteNarSession*>(*out);
  // n_ctx is read only when the struct size the caller declares is at least 20 bytes; a smaller
  // struct leaves it at 0.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite_nar
