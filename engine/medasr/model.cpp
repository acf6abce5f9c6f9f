#include "medasr/model.h"

#include <chrono>

#include "core/log.h"
#include "core/loader.h"
#include "medasr/run.h"
#include "runtime/tensors.h"

namespace transcribe::medasr {

const transcribe_arch_ops kMedasrOps = {
    .name = "medasr",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

MedAsrModel::~MedAsrModel() {
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  safe_backend_buffer_free(weights_buffer);
  backends.reset();
}

void set_capabilities(MedAsrModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.lang_detect = 0;
  m.caps.translate = 0;
  m.caps.streaming = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= uint64_t{1} << 3;
}

namespace {

// The shared log-mel front end as the family fixes it, with the file's window and filter bank (the
// file keeps the bank bin by bin; the front end wants it band by band).
int build_frontend(MedAsrModel& m) {
  const MedAsrHParams& hp = m.hparams;
  FrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.num_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = 0.0f;
  fc.f_min = hp.mel_lower_hz;
  fc.f_max = hp.mel_upper_hz;
  fc.pad_mode = "none";
  fc.window = "hann_symmetric";
  fc.normalize = "none";
  fc.log_clamp_min = hp.log_clamp_min;
  fc.ceil_frames = false;
  std::vector<float> bank;
  if (!read_tensor_to_f32(m.tensors.window, fc.window_weights, "medasr") ||
      !read_tensor_to_f32(m.tensors.mel_filterbank, bank, "medasr")) {
    return 4;
  }
  const auto mels = static_cast<size_t>(hp.num_mels), bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  fc.mel_filterbank.resize(mels * bins);
  for (size_t k = 0; k < bins; ++k) {
    for (size_t b = 0; b < mels; ++b) fc.mel_filterbank[b * bins + k] = bank[k * mels + b];
  }
  if (auto problem = validate_frontend_config(fc)) {
    log(TRANSCRIBE_LOG_ERROR, "medasr: %s", problem->c_str());
    return 4;
  }
  m.frontend = std::make_unique<MelFrontend>(fc);
  return 0;
}

void mark_hidden_ids(MedAsrModel& m) {
  const auto v = static_cast<size_t>(m.hparams.vocab_size);
  m.hidden_ids.assign(v, false);
  if (m.vocab.token_types.empty()) {
    for (size_t id = 1; id <= 3 && id < v; ++id) m.hidden_ids[id] = true;
    return;
  }
  for (size_t id = 0; id < v; ++id) m.hidden_ids[id] = m.vocab.is_control(static_cast<int>(id));
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  auto* m = new MedAsrModel();
  *out = m;
  m->ops = &kMedasrOps;
  m->variant = file.variant.empty() ? "medasr" : file.variant;
  m->backend_name.clear();
  set_capabilities(*m);
  if (int s = read_capability_flags(file.gguf, m->caps)) return static_cast<transcribe_status>(s);
  if (int s = read_language_lists(file.gguf, *m)) return static_cast<transcribe_status>(s);
  if (int s = m->vocab.load(file.gguf)) return static_cast<transcribe_status>(s);
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = compute_max_audio_ms(m->hparams);

  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  if (int s = load_weights_one_buffer(file, params, "medasr", bind, m->tensor_ctx, m->backends, m->weights_buffer, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = fuse_batch_norm(m->hparams, m->tensors)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m)) return static_cast<transcribe_status>(s);
  mark_hidden_ids(*m);
  m->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kMedasrOps) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* s = new MedAsrSession();
  *out = s;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::medasr
