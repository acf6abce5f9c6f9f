#pragma once
// The FastConformer encoder graph of one utterance, built anew for each run on the run's compute
// context, and the host tables its inputs take.
#include <cstdint>
#include <vector>

#include "blocks/conformer.h"
#include "ggml.h"
#include "parakeet/hparams.h"
#include "parakeet/weights.h"

namespace transcribe::parakeet {

struct ParakeetEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "mel.in" F32 [frames, num_mels, 1, 1]
  ggml_tensor* pos_emb = nullptr;    // "pos_emb.in" F32 [D, P]
  ggml_tensor* attn_mask = nullptr;  // F32 [T, T]: "attn.window_mask.in" or "attn.chunked_mask.in"
  bool chunked_mask = false;         // attn_mask holds the chunk mask
  ggml_tensor* conv_pad_mask = nullptr;  // "conv.pad_mask.in" F32 [T, 1, 1, 1]: 1 for frames that hold audio
  ggml_tensor* spk_mask = nullptr;   // "spk_mask.in" F32 [1, T]: the target speaker's activity
  ggml_tensor* bg_mask = nullptr;    // "bg_mask.in" F32 [1, T]: another speaker's activity
  ggml_tensor* kept = nullptr;       // "mt_keep.in" I32 [kept frames]: the stem frames encoded
  ggml_tensor* output = nullptr;     // "enc.final" F32 [D, T, 1]
  ggml_tensor* stem_out = nullptr;   // "enc.pre_encode.out"
  ggml_cgraph* graph = nullptr;
  int32_t n_frames = 0;     // T
  int32_t n_positions = 0;  // P
};

// The shared conformer blocks' view of one encoder layer.
ConformerLayerWeights layer_weights(const LayerTensors& layer, const ParakeetHParams& hp);

// The stem on mel [frames, num_mels, 1, 1], named "<prefix>.out" (stored in stem_out when given), then the x-scaling when the model
// has it; null (logged) when the stem does not fit.
ggml_tensor* encoder_stem(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, ggml_tensor* mel,
                          const char* prefix, const char* family, bool direct_dw, ggml_tensor** stem_out);
// The block options every encoder layer of the model shares.
ConformerOptions encoder_options(const ParakeetHParams& hp, bool direct_dw);

// Encoder frames the stem makes of n mel frames.
int64_t encoder_frames(const ParakeetHParams& hp, int64_t n_mel_frames);

// The window of a buffered stream in encoder frames: left context, chunk, right context, and how
// many of the window's frames hold audio.
struct BufferedWindowShape {
  int32_t left = 0, chunk = 0, right = 0, valid = 0;
};

// Speaker supervision of one multi-talker pass: with `speaker_injection` the speaker kernels take
// the target and background masks, and with `kept_frames` >= 1 only those stem frames are encoded.
struct EncoderGraphOptions {
  uint8_t speaker_injection = 0;
  int32_t kept_frames = 0;
};

// Logs and answers a record with empty fields on failure. With a buffered window the graph
// attends under the window's chunk mask and keeps the padding frames out of the convolutions.
ParakeetEncoderGraph build_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                   int n_mel_frames, const BufferedWindowShape* window = nullptr,
                                   const EncoderGraphOptions& options = {});

// x [D, T] plus each position-0 speaker kernel's answer: to x masked by the speaker mask, and the
// background kernel's to x masked by the background mask, when both masks are given; to x and to
// silence otherwise. x unchanged when `enabled` is off or there are no kernels.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernelWeights>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// N rows of D sinusoids: row i for the relative position top - i.
void fill_relative_positions(int d_model, int top, int n_positions, std::vector<float>& out);
// P rows of D floats: row i is relative position S - i (S = left with a window, else T - 1).
void fill_positions(const ParakeetHParams& hp, int n_frames, int n_positions, std::vector<float>& out);
// T x T additive mask of the attention window: 0 where left..right of the query, else -inf.
void fill_window_mask(int n_frames, int left, int right, std::vector<float>& out);
// T x T additive chunk mask: query i sees its own chunk of right + 1 frames and left / (right + 1)
// chunks before it (every earlier frame when left is negative); right must be >= 0.
void fill_chunked_mask(int n_frames, int left, int right, std::vector<float>& out);
// T x T additive mask of a buffered window: query i < valid sees the keys of its chunk, `left`
// frames before it and `right` after it, all below `valid`. A padding query (i >= valid) sees only
// itself, so that its row stays finite.
void build_buffered_attention_mask(std::vector<float>& out, int n_frames, int left, int chunk, int right, int valid);

}  // namespace transcribe::parakeet
