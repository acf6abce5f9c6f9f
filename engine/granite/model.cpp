/*
 * Loads a Granite Speech model from a GGUF file, creates its sessions and releases what both own.
 * The load reads and checks the metadata, builds the front end, brings in the weights, and only
 * then derives further tensors from them: the folded batch norms and the packed decoder
 * feed-forward. Each stage uses what the earlier ones stored in the model, and the first failing
 * status ends the load. Sessions hold their own caches and attention flags.
 */
#include "granite/model.h"

#include <chrono>
#include <cmath>

#include "core/log.h"
#include "granite/decoder.h"
#include "granite/run.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/gguf_meta.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::granite {

const transcribe_arch_ops kGraniteOps = {
    .name = "granite_speech",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .validate_run_params = &validate_run_params,
};

// The body runs before the members are destroyed, so the backends in storage still exist while the
// buffers made on them are freed. A load that stopped before the folding leaves bn_ctx null.
GraniteModel::~GraniteModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  causal_lm::free_packed_gate_up(packed);
}

GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

// These are the values before the file is read. read_model_definition later withdraws word
// timestamps the file does not claim, adds diarization if it does, and sets the longest audio.
void init_capabilities(GraniteModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  m.caps.translate = 1;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

int fold_batch_norm(std::vector<EncoderLayer>& blocks, ggml_backend_t backend, ggml_context*& ctx,
                    ggml_backend_buffer_t& buffer, const char* tag) {
  if (blocks.empty()) return 0;
  // Room for the descriptors of two tensors per block. The last field is no_alloc: the values live
  // in the backend buffer allocated below, not in this context.
  ggml_init_params ip{ggml_tensor_overhead() * 2 * blocks.size() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.", tag);
    return 7;
  }
  // The first block's channel count serves for all of them, so every block must have the same
  // width.
  const int64_t X = blocks[0].bn_w->ne[0];
  for (EncoderLayer& l : blocks) {
    l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, X);
    l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, X);
  }
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  // The context stays set for the caller to free; for a model its destructor does that.
  if (buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.", tag);
    return 7;
  }
  const auto n = static_cast<size_t>(X);
  std::vector<float> w(n), b(n), mean(n), var(n), scale(n), shift(n);
  for (EncoderLayer& l : blocks) {
    ggml_backend_tensor_get(l.bn_w, w.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_mean, mean.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_var, var.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
      // Batch norm computes (x − mean) / sqrt(var + eps) * w + b, which is x * scale + shift.
      // Leaving eps aside, w = 2, b = 1, mean = 3 and var = 4 give scale 1 and shift −2; x = 5
      // becomes 3 either way.
      scale[i] = w[i] / std::sqrt(var[i] + 1e-5f);
      shift[i] = b[i] - mean[i] * scale[i];
    }
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, n * sizeof(float));
  }
  return 0;
}

int fold_batch_norm(GraniteModel& m) {
  return fold_batch_norm(m.weights.enc, m.storage.backends.backends.back(), m.bn_ctx, m.bn_buffer, "granite");
}

namespace {

constexpr const char* kTag = "granite";

// The model definition: the word-time and speaker flags, the chat template, the special
// tokens, the hyper-parameters and the tokenizer's agreement with them.
int read_model_definition(GraniteModel& m, const transcribe_gguf_file& file) {
  bool words = false, speakers = false;
  if (int s = gguf_get_bool_or(file.gguf, "stt.capability.word_timestamps", words, kTag, false)) return s;
  if (int s = gguf_get_bool_or(file.gguf, "stt.capability.speaker_diarization", speakers, kTag, false)) return s;
  if (!words) m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  if (speakers) m.features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  // A template of another type is logged by the getter and left empty; the plain prompt serves.
  if (gguf_get_string_or(file.gguf, "tokenizer.chat_template", m.chat_template, kTag, "") != 0) m.chat_template.clear();
  // Has to come before the ids are copied below, as pad_id is taken from m.special.
  if (int s = lookup_special_tokens(m.vocab, m.special)) return s;
  HParams& hp = m.hparams;
  if (int s = read_hparams(file.gguf, hp)) return s;
  m.caps.max_audio_ms = max_audio_ms(hp);
  const auto pieces = static_cast<int32_t>(m.vocab.tokens.size());
  hp.bos_id = m.vocab.bos_token_id;
  hp.eos_id = m.vocab.eos_token_id;
  hp.pad_id = m.special.pad;
  hp.n_pieces = pieces;
  // Token ids must mean the same to the tokenizer and to the decoder's vocabulary, so the two
  // sizes have to agree exactly.
  if (pieces != hp.vocab_size) {
    return load_error("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, hp.vocab_size);
  }
  if (hp.eos_id < 0) return load_error("granite: tokenizer has no eos_token_id");
  return 0;
}

int build_frontend(GraniteModel& m, const transcribe_gguf_file& file) {
  // The file's tables are added to the configuration before it is validated, so the validation
  // sees the complete set that MelFrontend is built from.
  FrontendConfig fc = frontend_config(m.hparams);
  if (int s = read_frontend_tables(file, kTag, fc)) return s;
  if (auto problem = validate_frontend_config(fc)) return load_error("granite: %s", problem->c_str());
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  GraniteModel* m = nullptr;
  if (auto s = begin_load(file, kGraniteOps, "granite-speech", &init_capabilities, out, m)) return s;
  if (int s = read_model_definition(*m, file)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m, file)) return static_cast<transcribe_status>(s);
  // The binding takes the hyper-parameters, so they must have been read and checked by now.
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->weights); };
  if (int s = load_weights_one_buffer(file, params, kTag, bind, m->storage, *m)) {
    return static_cast<transcribe_status>(s);
  }
  // Reads the batch-norm values back from the backend, so the weights must already be loaded.
  if (int s = fold_batch_norm(*m)) return static_cast<transcribe_status>(s);
  const HParams& hp = m->hparams;
  std::vector<causal_lm::GateUpEntry> entries;
  // The entries hold the addresses of gate_up inside weights.dec, so that vector must not be
  // resized before the packing is done.
  for (DecoderLayer& l : m->weights.dec) entries.push_back({l.gate, l.up, &l.gate_up});
  if (!pack_gate_up(m->storage.backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, m->packed, kTag)) {
    causal_lm::free_packed_gate_up(m->packed);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  m->stack = decoder_stack(m->weights, hp);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<GraniteSession>(model, kGraniteOps, params, out)) return s;
  auto* s = static_cast<GraniteSession*>(*out);
  // n_ctx is read only when the caller's struct_size reaches 20; a smaller struct gives 0.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // The defaults are set before the environment is consulted, so that it has the last word on both
  // flags.
  s->flash_encoder = false;
  s->flash_decoder = true;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite
