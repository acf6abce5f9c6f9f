#pragma once
// The offline run of a Parakeet model: features, one encoder pass, host decoding and the result.
#include <string>

#include "core/session.h"
#include "parakeet/model.h"

namespace transcribe::parakeet {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_offline(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                              int n_samples, const transcribe_run_params& params);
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
