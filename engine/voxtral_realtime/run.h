#pragma once
// The realtime Voxtral offline runs: the delay-conditioned feed-forward norms, a whole clip padded
// with silence, encoded at once and decoded one audio embedding per position (greedy steps, or
// speculative verification of drafts taken from the sequence itself), and a batch through one
// encoder graph, one prefill and one shared step loop (utterance by utterance without flash
// attention in the decoder or while dumping).
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct transcribe_session;

namespace transcribe::voxtral_realtime {

struct Model;
struct Session;

// The most drafts one verification checks.
inline constexpr int kMaxDraftTokens = 8;

// The draft length of the run parameters' draft_tokens: 0 stays 0, below 2 is 1, above 8 is 8.
int draft_length(const transcribe_run_params& params);

// The session's "ada.scale_all" for `delay` tokens, kept while the delay stays: 0, 4 or 7.
transcribe_status precompute_ada_scale(Session& s, const Model& m, int delay);

// bos, then 32 + delay streaming pads.
std::vector<int32_t> clip_prompt(const Model& m, int delay);

// A fresh metadata-only compute context of `mib` MiB for the session: 0, or 7 with `message` logged.
transcribe_status fresh_context(Session& s, size_t mib, const char* message);

// The prompt over positions 0..P-1 into the session's cache (large enough already), its audio rows
// the first P embeddings of `audio`; `logits` gets the last position's. 0, 4 or 7.
transcribe_status prefill(Session& s, const Model& m, const std::vector<int32_t>& prompt, const float* audio,
                          std::vector<float>& logits);

// One clip with `delay` tokens and K drafts per verification (0: plain steps); `ids` gets the
// generated tokens. 0, 1 (clip shorter than the prompt), 4, 7, 13, 17 or 18.
transcribe_status transcribe_clip(Session& s, const Model& m, const float* samples, int n_samples, int delay, int K,
                                  std::vector<int32_t>& ids);

// The session's result: the text and raw text of the generated tokens, one segment over
// n_samples.
void set_result(Session& s, const Model& m, const std::vector<int32_t>& ids, int64_t n_samples);

// The text of generated tokens: control tokens dropped, the white space around it stripped.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& ids);

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::voxtral_realtime
