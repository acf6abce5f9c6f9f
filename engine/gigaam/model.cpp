/*
 * Sets up the GigaAM family: its operations table, its loader and the creation of its sessions.
 * Loading runs in a fixed order, because the hyperparameters give the shapes that the tensors are
 * bound with, and the host decoder and frontend are then built from the bound tensors. The first
 * step that fails ends the load with its own status. Sessions are made against the same operations
 * table as the model.
 */
#include "gigaam/model.h"

#include <chrono>

#include "core/log.h"
#include "core/loader.h"
#include "gigaam/run.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {

const transcribe_arch_ops kGigaamOps = {
    .name = "gigaam",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

void set_capabilities(GigaamModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.max_audio_ms = 25000;
  m.features |= kFamilyFeatureBit;
}

// The head kind picks the builder; a head that is not CTC is built as a transducer. The transducer
// settings are written into `dec` before its builder runs.
int init_host_decoder(const GigaamTensors& t, const GigaamHParams& hp, GigaamHostDecoder& dec) {
  constexpr const char* kTag = "gigaam decoder";
  if (hp.head_kind == kHeadCtc) return parakeet::build_ctc_decoder(t.head, hp.d_model, hp.head_classes, dec, kTag);
  dec.head_kind = parakeet::kHeadRnnt;
  dec.activation = "relu";
  dec.max_symbols = 10;
  return parakeet::build_transducer_decoder(t.head, hp.d_model, hp.pred_hidden, hp.pred_vocab, hp.joint_hidden,
                                            hp.joint_classes, dec, kTag);
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  GigaamModel* m = nullptr;
  if (auto s = begin_load(file, kGigaamOps, "gigaam-v3-e2e-rnnt", &set_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = 25000;

  // The binder runs inside load_weights_one_buffer, so m->hparams has to be filled by then; it
  // fills m->tensors, which the two host builders below read.
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  if (int s = load_weights_one_buffer(file, params, "gigaam", bind, m->weights, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = init_host_decoder(m->tensors, m->hparams, m->host_decoder)) return static_cast<transcribe_status>(s);
  if (int s = init_host_frontend(m->host_frontend, m->hparams, m->tensors)) return static_cast<transcribe_status>(s);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<GigaamSession>(model, kGigaamOps, params, out);
}

}  // namespace transcribe::gigaam
