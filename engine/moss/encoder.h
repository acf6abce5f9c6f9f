#pragma once
// The MOSS audio encoder and adaptor: the audio cut into fixed windows, each zero-padded, turned
// into log-mel features and run through the Whisper-style encoder; of each window only the frames
// its real audio covers, in whole audio tokens, are kept; one adaptor pass merges every
// audio_merge_size kept frames into one token of the decoder's width.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "moss/hparams.h"
#include "moss/weights.h"
#include "transcribe.h"

namespace transcribe::moss {

struct MossModel;
struct MossSession;

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 [n_mel_frames, num_mel_bins]
  ggml_tensor* out = nullptr;     // "enc.ln_post.out" F32 [enc_d_model, n_mel_frames / 2]
  ggml_tensor *pos_add = nullptr, *block_first = nullptr, *block_last = nullptr, *ln_post = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* merge_in = nullptr;  // "enc.merge.in" F32 [enc_d_model, T_trim]
  ggml_tensor* out = nullptr;       // "enc.adaptor.out" F32 [dec_hidden, T_trim / audio_merge_size]
  ggml_tensor *merge_out = nullptr, *adaptor_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_tokens = 0;
};

// Empty records (logged) for a frame count that is not positive and even, or longer than the
// position table, and for a T_trim that is not a positive multiple of the merge.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int n_mel_frames,
                                 bool encoder_use_flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int T_trim);

// The session's scheduler, made on first use over the model's backends: 0, or 4.
transcribe_status ensure_scheduler(MossSession& session, const MossModel& model);
// The graph allocated on the session's scheduler (made on first use over the model's backends): 0,
// 4 when no backend computes one of its nodes, 7.
transcribe_status alloc_graph(MossSession& session, const MossModel& model, ggml_cgraph* graph);

// The audio embeddings of `n_samples` samples into `out` (T_enc rows of dec_hidden) and `T_enc`,
// the front end's and the graphs' times added to the accumulators (microseconds). With `dump` the
// first window's features and encoder points and the adaptor's points are dumped. 0 or the
// failing step's status; the outputs are left as they were on failure.
transcribe_status encode(MossSession& session, const MossModel& model, const float* samples, int n_samples, bool dump,
                         std::vector<float>& out, int& T_enc, int64_t& mel_us, int64_t& encode_us);

}  // namespace transcribe::moss
