#pragma once
// The MOSS runs: one utterance (the audio embeddings, the prompt with the audio rows in place of
// its placeholders, the prefill whole or in chunks and the greedy steps, the speaker-attributed
// result), and a batch of them through one prefill graph and one shared step loop when the decoder
// has flash attention; the per-operation profile of a run.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::moss {

struct MossModel;
struct MossSession;

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);
// Each utterance through run in turn, its result appended to the batch results.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* n_samples,
                                   int n_utterances, const transcribe_run_params& params);

// The prompt's prefill in chunks of P positions (each attending over the cache so far): the last
// position's logits. 0, 4, or 7 when a chunk's graph cannot be allocated.
transcribe_status prefill_chunked(MossSession& session, const MossModel& model, const std::vector<int32_t>& prompt,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep_mask, int P,
                                  std::vector<float>& logits);

// Wall time and calls per tensor operation of the graphs computed node by node.
struct OpProfile {
  static constexpr int kOps = 101;
  int64_t time_us[kOps] = {};
  int64_t count[kOps] = {};
  int64_t start_us = 0;
};

// The scheduler's evaluation callback: times every node into the OpProfile (none: nothing); true.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* profile);
// The operations by time, largest first, each with its share of the total (debug level).
void print_op_profile(const char* title, const OpProfile& profile);

}  // namespace transcribe::moss
