/*
 * Provides the operations table of the Sortformer family and the steps that turn a GGUF file into
 * a ready model. In load each step feeds the next: hyper-parameters give the encoder configuration
 * and the mel front end, both shape the weight binding, and batch norm is fused once the weights
 * are loaded. The remaining hooks create sessions and vet the run extension before a run.
 */
#include "sortformer/model.h"

#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/records.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "sortformer/run.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kTag = "sortformer";

// Handed to begin_load as a callback, so it uses constants only and none of the file's
// hyper-parameters. The feature bits are OR-ed in, which keeps bits already set.
void set_capabilities(SortformerModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  m.features |= kFamilyFeatureBit | uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
}

}  // namespace

const transcribe_arch_ops kSortformerOps = {
    .name = "sortformer",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .ext_check = &ext_check,
    .validate_run_params = &validate_run_params,
};

// Frees the buffer before the context whose tensors lie in it. The context is still null if
// loading stopped before the fusing step.
SortformerModel::~SortformerModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
}

std::unique_ptr<MelFrontend> make_frontend(const SortformerHParams& hp) {
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = 0.0f;
  // 8000 Hz is half of the 16000 Hz sample rate named in the capabilities.
  fc.f_max = 8000.0f;
  fc.pad_mode = "constant";
  fc.window = "hann_symmetric";
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  fc.ceil_frames = true;
  // The reason is logged here, so load only has to turn the null result into a status.
  if (auto problem = validate_frontend_config(fc)) {
    log(TRANSCRIBE_LOG_ERROR, "sortformer: %s", problem->c_str());
    return nullptr;
  }
  return std::make_unique<MelFrontend>(fc);
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  SortformerModel* m = nullptr;
  if (auto s = begin_load(file, kSortformerOps, "diar_streaming_sortformer_4spk-v2.1", &set_capabilities, out, m)) {
    return s;
  }
  Diarizer& dz = m->diarizer;
  if (int s = read_hparams(file.gguf, dz.hparams)) return static_cast<transcribe_status>(s);
  dz.encoder = encoder_config(dz.hparams);
  m->frontend = make_frontend(dz.hparams);
  if (!m->frontend) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Encoder tensors are bound before the head, and the first non-zero code ends the binding.
  auto bind = [&](ggml_context* meta) {
    if (int s = bind_encoder_tensors(meta, dz.encoder, dz.encoder_weights, "")) return s;
    return bind_head_tensors(meta, dz.hparams, dz.head, "");
  };
  if (int s = load_weights_one_buffer(file, params, kTag, bind, m->weights, *m)) return static_cast<transcribe_status>(s);
  // Comes after the weights are loaded because it works from their values. The context and buffer
  // it fills belong to the model and are released in its destructor.
  if (int s = fuse_batch_norm(dz.encoder_weights, dz.encoder.d_model, m->weights.backends.backends.back(), m->bn_ctx,
                              m->bn_buffer)) {
    return static_cast<transcribe_status>(s);
  }
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<SortformerSession>(model, kSortformerOps, params, out);
}

bool ext_check(const transcribe_model* model, int kind, uint32_t tag) {
  return model != nullptr && kind == TRANSCRIBE_EXT_RUN && tag == make_tag("SFST");
}

transcribe_status validate_run_params(transcribe_session*, const transcribe_run_params& params) {
  // The extension is optional, so its absence is valid.
  if (params.ext == nullptr) return TRANSCRIBE_STATUS_OK;
  // This check must pass before the four bytes at offset 16 are read.
  if (const transcribe_status s = transcribe_ext_check(params.ext, make_tag("SFST"), 24)) return s;
  int32_t preset = 0;
  // A byte copy needs no alignment and no knowledge of the struct's type.
  std::memcpy(&preset, static_cast<const char*>(params.ext) + 16, sizeof preset);
  // The unsigned cast covers both ends in one test: -1 becomes 4294967295 and is refused, leaving
  // 0 to 3.
  return static_cast<uint32_t>(preset) > 3 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
