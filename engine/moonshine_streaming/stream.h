#pragma once
// The streaming Moonshine stream: a trimmed buffer of the samples, the newest slice encoded with
// the left context and lookahead its sliding windows need, encoder frames committed once their
// lookahead has arrived (their adapted cross keys and values kept on the host), and the whole
// committed audio decoded again at a fixed cadence. The stable prefix is the agreement of the last
// hypotheses; the core turns it into the stream text by the family's commit counters.
#include <cstdint>
#include <vector>

#include "moonshine_streaming/model.h"
#include "transcribe.h"

namespace transcribe::moonshine_streaming {

// update_interval_ms: -1 means 240, 0 or more is taken as is (0: a decode after every committed
// frame), -2 or less is refused.
inline constexpr int32_t kDefaultUpdateIntervalMs = 240;

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params& run,
                                 const transcribe_stream_params& stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
// Only the stream extension "MSST" (kind 1); no run extension.
bool ext_check(const transcribe_model* model, int kind, uint32_t tag);

// Encodes the slice from frame start - min(start, warmup) to `end` (absolute encoder frames) and
// commits its frames committed .. target - 1: adapted, projected to cross keys and values on the
// host. 0, 1 (inconsistent arguments or buffer), 4, 7 or 13.
transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int start, int end,
                        int committed, int target);
// The cross keys and values of `count` adapted frames appended to the host's per-layer lists.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* adapted,
                                int count);
// Every committed frame's keys and values into the cache, then a greedy decode from the start
// token over all of them into the session's result. 0, 1, 4, 7 or 13.
transcribe_status commit_and_decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool final);
// The number of leading tokens the last N hypotheses (N the agreement count, 3 for 0) share, 0
// while fewer than N were seen; all of them for N = 1. Adds `ids` to the hypotheses.
int32_t stable_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

}  // namespace transcribe::moonshine_streaming
