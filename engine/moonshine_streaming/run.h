#pragma once
// The streaming Moonshine runs and the services the stream shares with them: encoding a slice,
// adapting encoder frames, keeping the decoder cache and decoding greedily under a generation cap.
#include <cstdint>
#include <vector>

#include "moonshine_streaming/model.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::moonshine_streaming {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

// A fresh compute context of `mib` MiB for the session's next graph, else 7 with `message` logged.
transcribe_status context(MoonshineStreamingSession& s, size_t mib, const char* message);
// The graph allocated by the session's scheduler (made over the model's backends on first need):
// 0, 4, or 7 with `message` logged.
transcribe_status allocate(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, ggml_cgraph* graph,
                           const char* message);

// The encoder over n samples (a multiple of frame_len): `frames` gets T_enc rows of enc_d_model.
// `dump` dumps the encoder's intermediates. 0, 1, 4 or 7.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                int n, bool dump, std::vector<float>& frames, int& t_enc);
// Positions first_position, first_position + 1, ... added to T encoder frames, projected to the
// decoder width: `adapted` gets T rows of dec_d_model. 0, 1, 4, 7 or 13.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* frames,
                              int T, int first_position, bool dump, std::vector<float>& adapted);
// A cache of max_position_embeddings positions and at least T cross frames, rewound: kept when it
// holds T frames or more, else rebuilt with twice its frames (at least T, at most the positions
// unless T is more). 0 or 7.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T);
// The generation cap of T committed frames: 6.5 tokens per second of their audio plus 24, at most
// the position table.
int generation_cap(const MoonshineStreamingHParams& hp, int T);
// Greedy decoding from the start token over the cache's T cross frames into the session's result,
// up to the end-of-stream token or the generation cap (the truncated flag set, a warning logged
// once per run or stream).
// 0, 1, 4, 7 or 13.
transcribe_status greedy_decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T, bool dump);
// One token at position n_past through a freshly built decoder graph: `next` gets the token it
// predicts (from the log-probabilities on the first step, which dumps the decoder's intermediates,
// else from the arg-max); a later step with a label dumps its raw logits. 0, 4 or 7.
transcribe_status decode_token(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int n_past,
                               int32_t token, bool first, const char* dump_label, int32_t& next);

}  // namespace transcribe::moonshine_streaming
