#include "sensevoice/model.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "gguf.h"
#include "runtime/tensors.h"
#include "sensevoice/run.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kTag = "sensevoice";

KaldiFbankConfig fbank_config(const SenseVoiceHParams& hp) {
  KaldiFbankConfig c;
  c.num_mels = hp.num_mels;
  c.sample_rate = hp.sample_rate;
  c.frame_length = hp.win_length;
  c.frame_shift = hp.hop_length;
  c.lfr_m = hp.lfr_m;
  c.lfr_n = hp.lfr_n;
  c.out_dim = hp.d_input;
  c.upscale_samples = hp.upscale_samples;
  return c;
}

// A CMVN table read back from the weights.
std::vector<float> read_back(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

}  // namespace

const transcribe_arch_ops kSenseVoiceOps = {
    .name = "sensevoice",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

SenseVoiceModel::~SenseVoiceModel() {
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  for (ggml_backend_buffer_t buffer : weights_buffers) safe_backend_buffer_free(buffer);
  backends.reset();
}

void set_default_capabilities(SenseVoiceModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= uint64_t{1} << 3 | uint64_t{1} << TRANSCRIBE_FEATURE_ITN;
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  auto* m = new SenseVoiceModel();
  *out = m;  // the loader deletes it on failure
  m->ops = &kSenseVoiceOps;
  m->variant = file.variant.empty() ? "sensevoice-small" : file.variant;
  m->backend_name.clear();
  set_default_capabilities(*m);
  m->caps.n_languages = 0;
  m->caps.languages = nullptr;
  m->set_languages({});
  if (int s = read_capability_flags(file.gguf, m->caps)) return static_cast<transcribe_status>(s);
  if (int s = read_language_lists(file.gguf, *m)) return static_cast<transcribe_status>(s);
  if (int s = m->vocab.load(file.gguf)) return static_cast<transcribe_status>(s);
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  SenseVoiceHParams& hp = m->hparams;
  hp.vocab_size = static_cast<int32_t>(m->vocab.tokens.size());
  m->caps.max_audio_ms = 30000;
  // The front end's own bounds, before anything is sized by them.
  if (auto why = validate_kaldi_fbank_config(fbank_config(hp))) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice: %s", why->c_str());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }

  gguf_init_params gp{true, &m->tensor_ctx};
  gguf_context* g = gguf_init_from_file(file.path.c_str(), gp);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  struct Release {
    gguf_context* g;
    ~Release() { gguf_free(g); }
  } release{g};
  if (int s = build_sensevoice_weights(m->tensor_ctx, hp, m->tensors)) return static_cast<transcribe_status>(s);
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), kTag, m->backends)) {
    return static_cast<transcribe_status>(s);
  }
  m->backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);
  if (int s = allocate_weights(m->tensor_ctx, m->backends, multiplied_weights(m->tensors), m->weights_buffers, kTag)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = load_tensor_data(file.path.c_str(), g, m->tensor_ctx, kTag)) return static_cast<transcribe_status>(s);

  KaldiFbankConfig fc = fbank_config(hp);
  fc.apply_cmvn = true;
  fc.cmvn_shift = read_back(m->tensors.cmvn_shift);
  fc.cmvn_scale = read_back(m->tensors.cmvn_scale);
  m->fbank = std::make_unique<KaldiFbank>(std::move(fc));
  m->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<SenseVoiceSession>(model, kSenseVoiceOps, params, out);
}

}  // namespace transcribe::sensevoice
