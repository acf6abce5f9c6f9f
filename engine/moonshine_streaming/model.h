#pragma once
// The streaming Moonshine model and session classes, the family's operations table, its load and
// its session creation.
#include <cstdint>
#include <deque>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "moonshine_streaming/graphs.h"
#include "moonshine_streaming/hparams.h"
#include "moonshine_streaming/weights.h"
#include "text/tokenizer.h"

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingModel : transcribe_model {
  Tokenizer vocab;
  MoonshineStreamingHParams hparams;
  MoonshineStreamingTensors tensors;
  OneBufferWeights weights;

  const Tokenizer* tokenizer() const override { return &vocab; }
};

struct MoonshineStreamingSession : transcribe_session {
  int32_t t_enc = 0;  // cross length of the last decode
  MoonshineStreamingKvCache cache;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Batch the decoder whatever the backend, as accelerators do; lets the tests check that path on
  // the CPU.
  bool gpu_paths = false;

  // The stream: the retained tail of the samples and the absolute index of its first sample.
  std::vector<float> pending;
  int64_t pcm_start = 0;
  // Per committed frame, in order: its adapted vector and every decoder layer's cross key and
  // value (dec_d_model floats each).
  std::vector<float> adapted;
  std::vector<std::vector<float>> cross_k, cross_v;
  int32_t committed = 0, decoded_at = 0;
  // The committed frames whose cross keys and values the cache holds, from the first on; the others
  // are uploaded at the next decode.
  int32_t cross_cached = 0;
  // The latest hypotheses' token ids, for the agreement that finds the stable prefix.
  std::deque<std::vector<int32_t>> history;
  int32_t total_left = 0, total_lookahead = 0, warmup = 4, samples_per_frame = 0, update_frames = 1;
  // The stream stopped committing at the adapter's last position (finalize reports the truncation);
  // later samples are only counted.
  bool position_capped = false;
  int64_t ignored_samples = 0;
  // A decode of this stream (or run) has logged the generation cap's warning: the stream's later
  // decodes, each over all of its audio, stop there silently.
  bool cap_warned = false;

  ~MoonshineStreamingSession() override;
};

extern const transcribe_arch_ops kMoonshineStreamingOps;

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
void set_default_capabilities(MoonshineStreamingModel& model);

}  // namespace transcribe::moonshine_streaming
