/*
 * Loads a Whisper model from a GGUF file and supplies the engine's entry points through kOps. load
 * reads the settings, tokenizer and front end, binds the tensor metadata, picks the backends,
 * allocates and fills the weights, and builds the language table last. Sessions point back to
 * their model, while the helpers at the end choose the cache precision and manage the compute
 * context.
 */
#include "whisper/model.h"

#include <filesystem>

#include "core/log.h"
#include "gguf.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "whisper/batch.h"
#include "whisper/run.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kTag = "whisper";
// Packs 'W' into the lowest byte, so on a little-endian machine memory holds the bytes W, H, R, N,
// as the record's initialiser writes them.
constexpr uint32_t kRunTag = uint32_t{'W'} | uint32_t{'H'} << 8 | uint32_t{'R'} << 16 | uint32_t{'N'} << 24;
constexpr uint64_t kRunExtSize = 80;

// 0, or 4 for a table that is present but unreadable; an absent one leaves `out` empty.
int read_optional_table(const transcribe_gguf_file& file, const char* name, size_t count, std::vector<float>& out) {
  // A result of 1 means the table is absent, which is allowed; other nonzero results become 4.
  const int r = read_f32_tensor(file.gguf, file.path.c_str(), name, count, kTag, out);
  if (r == 1) out.clear();
  return r == 0 || r == 1 ? 0 : 4;
}

}  // namespace

const transcribe_arch_ops kOps = {
    .name = "whisper",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &whisper_run_batch,
    .ext_check = &ext_check,
    .validate_run_params = &validate_run_params,
};

// Sets the table that session_init compares against, whichever loader creates the model.
WhisperModel::WhisperModel() { ops = &kOps; }

// Weight buffers are freed before the backends they were allocated from.
WhisperModel::~WhisperModel() {
  if (meta != nullptr) ggml_free(meta);
  for (ggml_backend_buffer_t buffer : weights) safe_backend_buffer_free(buffer);
  backends.reset();
}

WhisperSession::~WhisperSession() {
  kv_cache_free(kv);
  enc_out_free(enc_out);
}

// Empty codes are skipped in both lists, so entry i of one matches entry i of the other. Without
// language detection only the codes are filled and no token is required.
int build_language_table(WhisperModel& m) {
  m.lang_codes.clear();
  m.lang_token_ids.clear();
  for (const std::string& code : m.languages) {
    if (code.empty()) continue;
    m.lang_codes.push_back(code);
    if (!m.caps.lang_detect) continue;
    const std::string token = "<|" + code + "|>";
    const int id = m.tok.find_token(token);
    if (id < 0) {
      log(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
          token.c_str());
      return 4;
    }
    // The id selects a row of the token embedding.
    if (id >= m.hp.vocab_size) {
      log(TRANSCRIBE_LOG_ERROR, "whisper: token '%s' has id %d, outside the vocabulary (vocab_size=%d)", token.c_str(),
          id, m.hp.vocab_size);
      return 4;
    }
    m.lang_token_ids.push_back(id);
  }
  return 0;
}

// The model is handed over at once, so error returns here need no clean-up of it.
transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const int64_t start = ggml_time_us();
  auto* m = new WhisperModel();
  *out = m;  // the loader deletes it on failure
  m->variant = file.variant.empty() ? "whisper" : file.variant;
  if (int s = read_hparams(file.gguf, m->hp)) return static_cast<transcribe_status>(s);
  if (int s = m->tok.load(file.gguf)) return static_cast<transcribe_status>(s);
  if (m->tok.model != "gpt2") m->tok.model = "gpt2";

  const WhisperHParams& hp = m->hp;
  std::vector<float> filterbank, window;
  // A 400-point FFT gives 201 bins per mel filter.
  const size_t n_bins = static_cast<size_t>(hp.fe_n_fft) / 2 + 1;
  if (read_optional_table(file, "frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * n_bins, filterbank) ||
      read_optional_table(file, "frontend.window", static_cast<size_t>(hp.fe_n_fft), window)) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (int s = build_mel_frontend(hp, std::move(filterbank), std::move(window), m->frontend)) {
    return static_cast<transcribe_status>(s);
  }

  // Reads descriptors without data into meta, which the model owns; the GGUF context itself is
  // closed on every return below.
  gguf_init_params gp{true, &m->meta};
  gguf_context* g = gguf_init_from_file(file.path.c_str(), gp);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  struct GgufCloser {
    gguf_context* g;
    ~GgufCloser() { gguf_free(g); }
  } closer{g};
  if (int s = bind_tensors(m->meta, hp, m->tensors)) return static_cast<transcribe_status>(s);

  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), kTag, m->backends)) {
    return static_cast<transcribe_status>(s);
  }
  m->backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);

  if (int s = allocate_weights(m->meta, m->backends, multiplied_weights(m->tensors), m->weights, kTag)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = load_tensor_data(file.path.c_str(), g, m->meta, kTag)) return static_cast<transcribe_status>(s);

  set_default_capabilities(*m);
  // The file's flags go over the defaults, and both must precede build_language_table, which tests
  // caps.lang_detect.
  if (int s = read_capability_flags(file.gguf, m->caps)) return static_cast<transcribe_status>(s);
  if (int s = read_language_lists(file.gguf, *m)) return static_cast<transcribe_status>(s);
  if (int s = build_language_table(*m)) return static_cast<transcribe_status>(s);
  m->load_us = ggml_time_us() - start;
  return TRANSCRIBE_STATUS_OK;
}

// The ops comparison proves that the model is a WhisperModel, which the cast in choose_kv_type
// relies on. The session keeps a plain pointer, so the model must outlive it.
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* s = new WhisperSession();
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  *out = s;
  return TRANSCRIBE_STATUS_OK;
}

bool ext_check(const transcribe_model*, int kind, uint32_t tag) { return kind == TRANSCRIBE_EXT_RUN && tag == kRunTag; }

// The extension is optional; one that is given is checked against the tag and the 80-byte size
// pinned in the records.
transcribe_status validate_run_params(transcribe_session*, const transcribe_run_params& params) {
  if (params.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  return transcribe_ext_check(params.ext, kRunTag, kRunExtSize);
}

// Six matrices per encoder block and ten per decoder block, so 4 + 4 layers give 64. The pointers
// stay owned by the metadata context.
std::vector<const ggml_tensor*> multiplied_weights(const WhisperTensors& w) {
  std::vector<const ggml_tensor*> out;
  for (const EncoderBlock& b : w.enc_blocks) out.insert(out.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
  for (const DecoderBlock& b : w.dec_blocks) {
    out.insert(out.end(), {b.self_q_w, b.self_k_w, b.self_v_w, b.self_out_w, b.cross_q_w, b.cross_k_w, b.cross_v_w,
                           b.cross_out_w, b.fc1_w, b.fc2_w});
  }
  return out;
}

// The context grows but never shrinks. Either path invalidates tensors made in it earlier. A
// failed ggml_init leaves size 0, so the next call tries again.
bool ensure_compute_ctx(WhisperSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr && s.compute_ctx_size >= bytes) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params p{bytes, nullptr, true};
  s.compute_ctx = ggml_init(p);
  s.compute_ctx_size = s.compute_ctx != nullptr ? bytes : 0;
  return s.compute_ctx != nullptr;
}

// Returns 0 for F32 and 1 for F16, one less than the session's explicit settings 1 and 2. Other
// settings follow the first decoder block's query weight, so a quantized model gets F16.
int choose_kv_type(const WhisperSession& s) {
  if (s.kv_type == 1) return 0;
  if (s.kv_type == 2) return 1;
  const auto* m = static_cast<const WhisperModel*>(s.model);
  if (m->tensors.dec_blocks.empty() || m->tensors.dec_blocks[0].self_q_w == nullptr) return 1;
  return m->tensors.dec_blocks[0].self_q_w->type == GGML_TYPE_F32 ? 0 : 1;
}

}  // namespace transcribe::whisper
