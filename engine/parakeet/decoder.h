#pragma once
// Greedy decoders of the three Parakeet heads over the host copy of the encoder output (T rows of
// d_model floats): the token-and-duration transducer, the plain RNN transducer and CTC. The
// weights are read to the host once at load; a decode touches only its own state, so sessions of
// one model may decode at the same time.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/q8_product.h"

#include "ggml.h"
#include "parakeet/hparams.h"
#include "parakeet/weights.h"

namespace transcribe::parakeet {

struct DecodedToken {
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 0;
};

struct LstmState {
  std::vector<std::vector<float>> h, c;
};

// A matrix that the transducer reads on every step, on the host. From a Q8_0 tensor: its quants and
// each block's scale as a float, a quarter of the bytes a step reads as floats (a prediction reads
// the LSTM's matrices whole); a row's values, quant times scale, are exactly the floats a
// conversion gives, and the products sum them in the same order. From any other type: its values.
struct HostMatrix {
  std::vector<float> values;
  std::vector<int8_t> quants;
  std::vector<float> scales;  // one a block of 32 quants
};

// `blocks` Q8_0 blocks as a host matrix's quants and scales.
void keep_q8_blocks(const Q8Block* blocks, size_t n_blocks, HostMatrix& out);

struct LstmLayerWeights {
  HostMatrix wx, wh;  // 4H x H each (gates i, f, g, o)
  std::vector<float> bias;  // 4H
};

struct ParakeetDecoder {
  int32_t head_kind = kHeadTdt;
  int32_t pred_hidden = 0, pred_vocab = 0;
  std::vector<float> embed;  // V rows of H
  std::vector<LstmLayerWeights> lstm;
  int32_t d_enc = 0, joint_h = 0, joint_n = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b, pred_b, out_b;
  HostMatrix pred_w, out_w;
  int32_t n_classes = 0;
  std::vector<float> ctc_w, ctc_b;  // C rows of d_enc, C
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank = 0;
};

// 0, or 4 (logged) when a tensor cannot be read or has the wrong size.
int build_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, ParakeetDecoder& dec);
// The host copies of a CTC head of `classes` classes (the last the blank) and of a transducer head,
// every tensor checked against the number of values its role needs: 0, or 4 (logged under the
// tag). The transducer's activation, durations and symbol cap are the caller's to set.
int build_ctc_decoder(const HeadTensors& w, int32_t d_enc, int32_t classes, ParakeetDecoder& dec, const char* tag);
int build_transducer_decoder(const HeadTensors& w, int32_t d_enc, int32_t pred_hidden, int32_t pred_vocab,
                             int32_t joint_hidden, int32_t joint_n, ParakeetDecoder& dec, const char* tag);

// Each appends to `tokens`; 0, 1 for bad arguments, 8 when the iteration cap is reached.
int decode_tdt(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
               std::vector<DecodedToken>& tokens);
int decode_rnnt(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
                std::vector<DecodedToken>& tokens);
// One chunk of a stream, continuing from the caller's state and last token (-1 at the start); a
// state of the wrong shape starts again from zeros. Frames are reported from frame_offset on. 2 for
// a head other than RNN-T; the state and last token are stored back only on success.
int decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int t_chunk, int d_enc, LstmState& state,
                       int32_t& last_token, int32_t frame_offset, int n_threads, std::vector<DecodedToken>& tokens);
int decode_ctc(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
               std::vector<DecodedToken>& tokens);

// 1 - entropy / ln V over the first V logits; 1 when V <= 1.
float token_confidence(const float* logits, int v);
// Index of the first maximum; 0 with fewer than two candidates.
int argmax(const float* values, int n);

}  // namespace transcribe::parakeet
