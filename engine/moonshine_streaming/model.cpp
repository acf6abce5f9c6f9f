/*
 * Connects the streaming family to the engine: an operations table, the loading of a model and the
 * creation of a session. Loading goes from default capabilities through hyper-parameters to the
 * weights, and a failing step returns its status at once. The order matters, because the audio
 * limit and the tensor binding both read the hyper-parameters.
 */
#include "moonshine_streaming/model.h"

#include <chrono>

#include "moonshine_streaming/run.h"
#include "moonshine_streaming/stream.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe::moonshine_streaming {

const transcribe_arch_ops kMoonshineStreamingOps = {
    .name = "moonshine_streaming",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .stream_prepare = &stream_prepare,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .ext_check = &ext_check,
};

// The cache's buffer belongs to the session, so it is released with it.
MoonshineStreamingSession::~MoonshineStreamingSession() { moonshine::kv_cache_free(cache); }

void set_default_capabilities(MoonshineStreamingModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.streaming = 1;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= kFamilyFeatureBit;
  m.set_languages({});
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  MoonshineStreamingModel* m = nullptr;
  if (auto s = begin_load(file, kMoonshineStreamingOps, "moonshine-streaming", &set_default_capabilities, out, m)) {
    return s;
  }
  const MoonshineStreamingHParams& hp = m->hparams;
  // hp refers to m->hparams, so the values read here are visible through it below.
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  // The adapter's position table ends the audio a model can take: one row per encoder frame of
  // 4 x frame_len samples.
  m->caps.max_audio_ms = int64_t{hp.max_position_embeddings} * 4 * hp.frame_len / 16;
  // 16 samples make a millisecond at 16 kHz: 4096 positions with a frame_len of 80 give 4096 x 320
  // / 16 = 81920 ms. The product is taken in 64 bits.
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  if (int s = load_weights_one_buffer(file, params, "moonshine_streaming", bind, m->weights, *m)) {
    return static_cast<transcribe_status>(s);
  }
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<MoonshineStreamingSession>(model, kMoonshineStreamingOps, params, out)) return s;
  auto* s = static_cast<MoonshineStreamingSession*>(*out);
  s->flash_encoder = true;
  s->flash_decoder = true;
  // Called after the defaults are set, so that they don't overwrite what it does to the flags.
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
