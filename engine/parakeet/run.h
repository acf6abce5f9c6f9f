#pragma once
// The offline run of a Parakeet model: features, one encoder pass, host decoding and the result.
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "parakeet/model.h"

namespace transcribe::parakeet {

// One speaker singled out of a multi-talker buffer for an offline pass.
struct SpeakerTargets {
  uint8_t mode = 1;  // 1 speaker kernels, 0 masking (the features of frames where the target is silent are blanked)
  float threshold = 0.5f;
  float floor = -16.6355f;  // ln 2^-24, the log-mel value of silence
  std::vector<float> activity;    // the target's probability per diarizer frame
  std::vector<float> background;  // 1 where another active speaker talks, else 0
  std::vector<int32_t> kept;      // kernel mode: the diarizer frames to transcribe, ascending
};

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
// The single-utterance pass, with the speaker singled out when `targets` is given.
transcribe_status run_offline(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                              int n_samples, const transcribe_run_params& params, const SpeakerTargets* targets = nullptr);
// The predictor's carry-over state back to silence: zero hidden and cell vectors, no last token,
// frame offset 0.
void reset_predictor_state(ParakeetSession& session, const ParakeetModel& model);
// A mask of `frames` values (the pad value, the given values at its end), or with `kept` the mask's
// values at those frames, uploaded to `mask`.
void upload_frame_mask(int frames, ggml_tensor* mask, const std::vector<float>& values, float pad,
                       const std::vector<int32_t>* kept = nullptr);
// Decodes T rows of D floats and fills the session's result.
transcribe_status decode_encoder_output(ParakeetSession& session, const ParakeetModel& model,
                                        const transcribe_run_params& params, const float* enc, int t, int d);
// Builds the session's result from its decoded-token list.
int fill_result(ParakeetSession& session, const ParakeetModel& model, const transcribe_run_params& params);

// A control token, or a locale tag such as "<en-US>".
bool is_hidden_token(const Tokenizer& tokenizer, int id);
// Runs of spaces become one; spaces at both ends go.
std::string collapse_spaces(const std::string& text);

}  // namespace transcribe::parakeet
