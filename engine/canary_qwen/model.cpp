/*
 * Loads a Canary-Qwen model from a GGUF file, prepares its weights for running and opens sessions
 * on it. The load is a fixed chain: hyperparameters, tokenizer and prompt pieces, mel front end,
 * tensors, then the weight passes, and a failing step ends it with that step's status. The weight
 * passes work on slots inside the bound weight structs and keep their new tensors in context and
 * buffer pairs, which the model owns and its destructor releases. Sessions hold what changes from
 * run to run, so the run code can take the finished model as const.
 */
#include "canary_qwen/model.h"

#include <chrono>
#include <initializer_list>

#include "canary_qwen/run.h"
#include "core/log.h"
#include "parakeet/model.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::canary_qwen {

const transcribe_arch_ops kCanaryQwenOps = {
    .name = "canary_qwen",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

namespace {

constexpr const char* kTag = "canary_qwen";

// Both handles come in by reference and end up null, so a repeated call finds no stale pointer.
// The buffer goes first, while the context that describes its tensors still exists.
void free_pair(ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  safe_backend_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
}

// Steps 4 to 6 of the load: the tokenizer's agreement with the decoder, the chat pieces and the
// prompt around the audio.
int read_vocabulary(CanaryQwenModel& m) {
  HParams& hp = m.hparams;
  hp.n_vocab = static_cast<int32_t>(m.vocab.tokens.size());
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  // The token embedding is bound with vocab_size rows, so a larger tokenizer could produce ids
  // beyond the table and a smaller one could not decode some of the decoder's choices.
  if (hp.n_vocab != hp.vocab_size) {
    return load_error("canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  }
  // Generation compares each token with this id in order to stop, and a negative id would match
  // none.
  if (hp.eos_id < 0) return load_error("canary_qwen: GGUF tokenizer has no eos_token_id");
  // Must precede build_prompt_tokens, which copies im_start and im_end out of m.chat.
  if (int s = lookup_chat_tokens(m.vocab, m.chat)) return s;
  return build_prompt_tokens(m);
}

int build_frontend(CanaryQwenModel& m, const transcribe_gguf_file& file) {
  const HParams& hp = m.hparams;
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  fc.normalize = hp.normalize;
  fc.window = "hann_symmetric";
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  // Checked once the settings and the file's tables have been gathered and before MelFrontend is
  // constructed, so a rejected configuration ends the load with its reason in the log.
  if (auto problem = validate_frontend_config(fc)) return load_error("canary_qwen: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

}  // namespace

// The body runs before the members are destroyed, so storage, which holds the backends, still
// exists while these buffers are released. A load that stopped early leaves the later pairs at
// their null defaults.
CanaryQwenModel::~CanaryQwenModel() {
  free_pair(bn_ctx, bn_buffer);
  free_pair(f16_ctx, f16_buffer);
  free_pair(bf16_ctx, bf16_buffer);
  causal_lm::free_packed_gate_up(packed);
}

CanaryQwenSession::~CanaryQwenSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

// Passed to begin_load as a callback, before the hyperparameters are read, so it sets only fixed
// values. load adds max_audio_ms afterwards.
void init_capabilities(CanaryQwenModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

int build_prompt_tokens(CanaryQwenModel& m) {
  if (!m.vocab.can_encode()) {
    return load_error("canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
  }
  std::vector<int32_t> piece;
  // The turn markers go in as ids found by lookup_chat_tokens, and only the plain text between
  // them passes through the BPE encoder.
  m.prompt_prefix = {m.chat.im_start};
  if (int s = m.vocab.encode("user\nTranscribe the following: ", piece)) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
    return s;
  }
  m.prompt_prefix.insert(m.prompt_prefix.end(), piece.begin(), piece.end());
  m.prompt_suffix = {m.chat.im_end};
  // piece is reused without being cleared, so this relies on encode replacing its contents;
  // appended ids would repeat the user text in the suffix.
  if (int s = m.vocab.encode("\n", piece)) return s;
  m.prompt_suffix.insert(m.prompt_suffix.end(), piece.begin(), piece.end());
  m.prompt_suffix.push_back(m.chat.im_start);
  if (int s = m.vocab.encode("assistant\n", piece)) return s;
  m.prompt_suffix.insert(m.prompt_suffix.end(), piece.begin(), piece.end());
  return 0;
}

std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int T_audio) {
  std::vector<int32_t> ids = m.prompt_prefix;
  // With a prefix of 8 ids, T_audio = 100 and a suffix of 5, the result has 113 ids and the
  // placeholders fill positions 8 to 107, one for each encoder row.
  ids.insert(ids.end(), static_cast<size_t>(T_audio), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return ids;
}

int fold_batch_norm(CanaryQwenModel& m) {
  if (m.weights.encoder.layers.empty()) return 0;
  return parakeet::fold_layer_batch_norms(m.weights.encoder.layers, m.hparams.enc_d_model,
                                          m.storage.backends.backends.back(), m.bn_ctx, m.bn_buffer, kTag);
}

int promote_conv_weights_f16(CanaryQwenModel& m) {
  PromotionList list;
  for (parakeet::LayerTensors& l : m.weights.encoder.layers) {
    // Each entry pairs a slot's address with its present tensor. The addresses point into the
    // layers vector, which must not be resized while the list is in use.
    for (ggml_tensor** slot : {&l.pw1_w, &l.dw_w, &l.pw2_w}) list.emplace_back(slot, *slot);
  }
  return promote_to_f32(m.storage.backends, list, GGML_TYPE_F16,
                        {"canary_qwen: promoted %zu F16 conv weights to F32",
                         "canary_qwen: no f16 to_float trait \xE2\x80\x94 skipping conv promotion",
                         "canary_qwen: conv F16->F32 promotion buffer alloc failed"},
                        m.f16_ctx, m.f16_buffer);
}

int promote_linear_weights_bf16(CanaryQwenModel& m) {
  // On another primary backend the matrices stay as loaded, and the bf16 pair stays null.
  if (m.storage.backends.primary_kind != BackendKind::cpu) return 0;
  Weights& w = m.weights;
  PromotionList list;
  const auto add = [&list](std::initializer_list<ggml_tensor**> slots) {
    for (ggml_tensor** slot : slots) list.emplace_back(slot, *slot);
  };
  add({&w.encoder.stem.out_w});
  for (parakeet::LayerTensors& l : w.encoder.layers) {
    add({&l.ff1_w1, &l.ff1_w2, &l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.pos_w, &l.ff2_w1, &l.ff2_w2});
  }
  add({&w.proj_w, &w.token_embd});
  for (DecoderLayer& l : w.layers) add({&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down});
  return promote_to_f32(m.storage.backends, list, GGML_TYPE_BF16,
                        {"canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend",
                         "canary_qwen: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion",
                         "canary_qwen: BF16\xE2\x86\x92"
                         "F32 linear promotion buffer alloc failed"},
                        m.bf16_ctx, m.bf16_buffer);
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  CanaryQwenModel* m = nullptr;
  if (auto s = begin_load(file, kCanaryQwenOps, "canary-qwen-2.5b", &init_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = max_audio_ms(m->hparams);
  if (int s = read_vocabulary(*m)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  m->encoder_hparams = encoder_geometry(m->hparams);
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->weights); };
  if (int s = load_weights_one_buffer(file, params, kTag, bind, m->storage, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = fold_batch_norm(*m)) return static_cast<transcribe_status>(s);
  if (int s = promote_conv_weights_f16(*m)) return static_cast<transcribe_status>(s);
  if (int s = promote_linear_weights_bf16(*m)) return static_cast<transcribe_status>(s);
  const HParams& hp = m->hparams;
  std::vector<causal_lm::GateUpEntry> entries;
  // gate and up are copied as pointers here, so both promotion passes must be over by now, or the
  // packing would start from the tensors they replace. The third member is the address of the slot
  // for the packed result.
  for (DecoderLayer& l : m->weights.layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (!pack_gate_up(m->storage.backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, m->packed, kTag)) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<CanaryQwenSession>(model, kCanaryQwenOps, params, out)) return s;
  auto* s = static_cast<CanaryQwenSession*>(*out);
  const auto* m = static_cast<const CanaryQwenModel*>(model);
  const HParams& hp = m->hparams;
  // The caller's struct_size tells how much of the struct it filled in; below 20 bytes n_ctx is
  // not read and counts as 0.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->flash_encoder = false;
  s->flash_decoder = true;
  // Runs after the defaults are set, so the environment can override them. A session left without
  // decoder flash attention handles batches one utterance at a time.
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return causal_lm::init_session_cache(s->kv, m->storage.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                                       hp.dec_head_dim, hp.dec_n_layers, s->kv_type, kTag);
}

}  // namespace transcribe::canary_qwen
