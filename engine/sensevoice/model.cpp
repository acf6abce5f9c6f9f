/*
 * Connects the SenseVoice family to the engine through a table of function pointers and builds its
 * model object. load moves from metadata to memory to data: hyper-parameters, front-end check,
 * tensor lookup, backend choice, allocation, then the weight bytes. The feature extractor comes
 * last because its normalisation vectors are themselves tensors in the file. Each step uses what
 * the one before it left in the model, and the first failure returns its status.
 */
#include "sensevoice/model.h"

#include <chrono>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"
#include "sensevoice/run.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kTag = "sensevoice";

// Called twice by load: once to check the settings before weights are touched, and again to build
// the extractor, when the normalisation vectors are added. out_dim agrees with num_mels × lfr_m
// because validate has enforced it.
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

}  // namespace

const transcribe_arch_ops kSenseVoiceOps = {
    .name = "sensevoice",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

// The buffers are freed while the backends they were allocated from still exist, so the backends
// go last. tensor_ctx can still be null if load stopped early.
SenseVoiceModel::~SenseVoiceModel() {
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  for (ggml_backend_buffer_t buffer : weights_buffers) safe_backend_buffer_free(buffer);
  backends.reset();
}

void set_default_capabilities(SenseVoiceModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  // The shift binds tighter than the |, so this adds two separate flags and keeps those already
  // set.
  m.features |= kFamilyFeatureBit | uint64_t{1} << TRANSCRIBE_FEATURE_ITN;
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  m.set_languages({});
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  SenseVoiceModel* m = nullptr;
  if (auto s = begin_load(file, kSenseVoiceOps, "sensevoice-small", &set_default_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  SenseVoiceHParams& hp = m->hparams;
  // Has to be set before build_sensevoice_weights receives hp, since read_hparams leaves it at 0.
  hp.vocab_size = static_cast<int32_t>(m->vocab.tokens.size());
  m->caps.max_audio_ms = 30000;
  // The front end's own bounds, before anything is sized by them.
  if (auto why = validate_kaldi_fbank_config(fbank_config(hp))) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice: %s", why->c_str());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }

  // g stays open until load_tensor_data has used it; tensor_ctx belongs to the model and is freed
  // by its destructor.
  GgufHandle g = open_weight_context(file.path, m->tensor_ctx);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (int s = build_sensevoice_weights(m->tensor_ctx, hp, m->tensors)) return static_cast<transcribe_status>(s);
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), kTag, m->backends)) {
    return static_cast<transcribe_status>(s);
  }
  m->backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);
  if (int s = allocate_weights(m->tensor_ctx, m->backends, multiplied_weights(m->tensors), m->weights_buffers, kTag)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = load_tensor_data(file.path.c_str(), g.get(), m->tensor_ctx, kTag)) {
    return static_cast<transcribe_status>(s);
  }

  KaldiFbankConfig fc = fbank_config(hp);
  fc.apply_cmvn = true;
  // The vectors can be read only now, because the tensors hold no data until load_tensor_data has
  // filled them.
  if (!read_tensor_to_f32(m->tensors.cmvn_shift, fc.cmvn_shift, kTag) ||
      !read_tensor_to_f32(m->tensors.cmvn_scale, fc.cmvn_scale, kTag)) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  m->fbank = std::make_unique<KaldiFbank>(std::move(fc));
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<SenseVoiceSession>(model, kSenseVoiceOps, params, out);
}

}  // namespace transcribe::sensevoice
