/*
 * Turns an opened model file into a ready MedAsrModel and opens sessions on it. The order inside
 * load matters: the hyper-parameters size the tensor shapes, and the weights must be loaded before
 * the batch norms are folded and the window and filter bank are read back. A step that gives a
 * nonzero status ends the load, and that status goes to the caller.
 */
#include "medasr/model.h"

#include <chrono>

#include "core/log.h"
#include "core/loader.h"
#include "medasr/run.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::medasr {

const transcribe_arch_ops kMedasrOps = {
    .name = "medasr",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

void set_capabilities(MedAsrModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.lang_detect = 0;
  m.caps.translate = 0;
  m.caps.streaming = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= kFamilyFeatureBit;
}

namespace {

// The shared log-mel front end as the family fixes it, with the file's window and filter bank (the
// file keeps the bank bin by bin; the front end wants it band by band).
int build_frontend(MedAsrModel& m) {
  const MedAsrHParams& hp = m.hparams;
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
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
  // Transposes the bank: the file's value for bin k and band b sits at k * mels + b, the front
  // end's at b * bins + k. With n_fft 512 there are 257 bins, so band 2, bin 3 lands at 2 * 257 +
  // 3 = 517.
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
  // One flag for each vocabulary id, so ctc_greedy can index it with the id it picked.
  m.hidden_ids.assign(v, false);
  if (m.vocab.token_types.empty()) {
    // The test against v keeps the writes in range when the vocabulary has fewer than four ids.
    for (size_t id = 1; id <= 3 && id < v; ++id) m.hidden_ids[id] = true;
    return;
  }
  for (size_t id = 0; id < v; ++id) m.hidden_ids[id] = m.vocab.is_control(static_cast<int>(id));
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  MedAsrModel* m = nullptr;
  if (auto s = begin_load(file, kMedasrOps, "medasr", &set_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = compute_max_audio_ms(m->hparams);

  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  // bind_tensors needs the hyper-parameters already read, since every expected shape and the layer
  // count come from them.
  if (int s = load_weights_one_buffer(file, params, "medasr", bind, m->weights, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = fuse_batch_norm(m->hparams, m->tensors)) return static_cast<transcribe_status>(s);
  if (int s = build_frontend(*m)) return static_cast<transcribe_status>(s);
  mark_hidden_ids(*m);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<MedAsrSession>(model, kMedasrOps, params, out);
}

}  // namespace transcribe::medasr
