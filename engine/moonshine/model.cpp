/*
 * Loads a model from a GGUF file and creates sessions for it, both reached through the
 * kMoonshineOps table. In load each stage needs the one before: the checked hyper-parameters guide
 * the binding of tensors, binding is part of loading the weights, and the first two stem kernels
 * are repacked from the loaded weights. The first stage that fails returns its status.
 */
#include "moonshine/model.h"

#include <chrono>

#include "moonshine/run.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::moonshine {

const transcribe_arch_ops kMoonshineOps = {
    .name = "moonshine",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

MoonshineSession::~MoonshineSession() { kv_cache_free(cache); }

void set_default_capabilities(MoonshineModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  MoonshineModel* m = nullptr;
  if (auto s = begin_load(file, kMoonshineOps, "moonshine", &set_default_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  // Allows 250 ms of audio per decoder position, so 512 positions give 128000 ms. Needs
  // read_hparams to have run.
  m->caps.max_audio_ms = int64_t{m->hparams.max_position_embeddings} * 250;
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  if (int s = load_weights_one_buffer(file, params, "moonshine", bind, m->weights, *m)) {
    return static_cast<transcribe_status>(s);
  }
  MoonshineTensors& t = m->tensors;
  const PromotionList kernels{{&t.conv1_packed, t.conv1_w}, {&t.conv2_packed, t.conv2_w}};
  if (int s = pack_channels_first_kernels(m->weights.backends, kernels, "moonshine", m->packed.ctx, m->packed.buffer)) {
    return static_cast<transcribe_status>(s);
  }
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<MoonshineSession>(model, kMoonshineOps, params, out)) return s;
  // Only valid once new_session has succeeded and set *out.
  auto* s = static_cast<MoonshineSession*>(*out);
  const auto* m = static_cast<const MoonshineModel*>(model);
  s->flash_encoder = true;
  // The decoder starts without flash attention on Metal; apply_flash_attn_env comes after both
  // defaults are set.
  s->flash_decoder = m->weights.backends.primary_kind != BackendKind::metal;
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine
