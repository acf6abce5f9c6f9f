#pragma once
// SenseVoice runs: features, one encoder pass with the prompt rows the run parameters choose,
// greedy CTC collapse over every row, and the batched form of the same.
#include <cstdint>

#include "core/model.h"
#include "core/session.h"
#include "sensevoice/hparams.h"

namespace transcribe::sensevoice {

struct SenseVoiceModel;
struct SenseVoiceSession;

// The prompt row of a language code: lang_auto for null, empty, "auto" and any code without a row.
int32_t language_row(const SenseVoiceHParams& hp, const char* language);

// Collapses `rows` rows of `vocab` log-probabilities into the session's result: tokens, text
// without control tokens (unless the run keeps them), raw text, the language a leading marker
// names (only when `language` asks for detection) and one segment over the input.
void decode_ctc_result(SenseVoiceSession& session, const SenseVoiceModel& model, const transcribe_run_params* params,
                       const float* log_probs, int rows, int vocab, const char* language, int64_t n_samples);

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
// One result per utterance, in order, appended to the session's batch results.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::sensevoice
