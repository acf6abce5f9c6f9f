#pragma once
// The Granite Speech NAR graphs and host steps: the Granite conformer with its two CTC heads and
// layer captures, the BPE CTC pooled over windows into first tokens, the block projector, one
// bidirectional decoder pass over the audio rows and the slot-expanded tokens, and the collapse of
// its argmax into the transcript.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml.h"
#include "granite/encoder.h"
#include "granite_nar/hparams.h"
#include "granite_nar/weights.h"

namespace transcribe::granite_nar {

struct EncoderGraph {
  granite::EncoderInputs in;
  ggml_tensor* cat_out = nullptr;       // "enc.cat_out" [Ce·L, T]
  ggml_tensor* ctc_logits = nullptr;    // "enc.ctc_logits" [O, T]
  ggml_tensor* bpe_logits = nullptr;    // "enc.ctc_bpe_logits" [B, T], with a BPE head
  ggml_tensor* blank_probs = nullptr;   // "enc.mid_blank_probs" [T]
  ggml_tensor* input_linear = nullptr;
  ggml_tensor *block_first = nullptr, *block_before_middle = nullptr, *block_middle = nullptr, *block_last = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;    // "proj.enc_in" [Ce·L, T]
  ggml_tensor* pad = nullptr;       // "proj.t_pad_zero" [Hp, S·Nb − T], when positive
  ggml_tensor* output = nullptr;    // "proj.out" [llm_dim, Nb·Q]
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_blocks = 0, n_out = 0, pad_length = 0;
};

struct DecoderGraph {
  causal_lm::PrefillGraph pass;  // its "dec.enc_out" carries the audio rows, its mask stays open
  ggml_tensor* text_logits = nullptr;  // "dec.text_logits" [Vs, Nt]
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0;
};

granite::BlockShape block_shape(const HParams& hp);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T);
// Over a scratch cache of A + Nt positions (which the caller owns).
DecoderGraph build_decoder_graph(ggml_context* ctx, const causal_lm::Stack& stack, const causal_lm::KvCache& cache,
                                 const HParams& hp, int A, int Nt);

// The BPE logits [T rows of B] pooled over windows of frames weighted by `importance` and collapsed
// greedily (blanks dropped, repeats merged) into token ids.
void pool_bpe_ctc(const std::vector<float>& importance, const float* logits, int B, int T, int window, int blank_id,
                  std::vector<int32_t>& ids);
// max(8, 2n + 1) ids of `fill` with ids[k] at 2k + 1.
void expand_with_slots(const std::vector<int32_t>& ids, int32_t fill, std::vector<int32_t>& out);
// The argmax of each of Nt rows of Vs logits, repeats merged and the end-of-text id dropped.
void collapse_argmax(const float* logits, int Vs, int Nt, int32_t eot, std::vector<int32_t>& ids);

}  // namespace transcribe::granite_nar
