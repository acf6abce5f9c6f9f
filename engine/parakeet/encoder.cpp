/*
 * Builds the ggml graph of one encoder run and computes the host tables for its inputs.
 * build_encoder creates the mel input, runs the stem, optionally gathers frames and adds the
 * speaker kernels, and only then reads the frame count T, from which positions and masks are
 * sized. The conformer blocks follow in a chain that ends in "enc.final". Graph inputs are only
 * declared during the build; the fill functions and build_buffered_attention_mask write plain
 * vectors whose layout has to match those tensors. Whether attention is windowed decides both the
 * number of positions and the position of row 0, so the two sides must agree on it.
 */
#include "parakeet/encoder.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

#include "blocks/conformer.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::parakeet {
namespace {

// ggml fixes a graph's node capacity when it is created and aborts when an expansion exceeds it,
// so a deeper model or blocks with more nodes need a larger value.
constexpr int kGraphNodes = 16384;  // 24 layers with 16 blocks of queries each

}  // namespace

ConformerLayerWeights layer_weights(const LayerTensors& l, const ParakeetHParams& hp) {
  ConformerLayerWeights w;
  w.ff1_norm_w = l.norm_ff1_w;
  w.ff1_norm_b = l.norm_ff1_b;
  w.ff1_w1 = l.ff1_w1;
  w.ff1_b1 = l.ff1_b1;
  w.ff1_w2 = l.ff1_w2;
  w.ff1_b2 = l.ff1_b2;
  w.attn_norm_w = l.norm_attn_w;
  w.attn_norm_b = l.norm_attn_b;
  w.attn_q_w = l.q_w;
  w.attn_q_b = l.q_b;
  w.attn_k_w = l.k_w;
  w.attn_k_b = l.k_b;
  w.attn_v_w = l.v_w;
  w.attn_v_b = l.v_b;
  w.attn_out_w = l.out_w;
  w.attn_out_b = l.out_b;
  w.attn_pos_w = l.pos_w;
  w.pos_bias_u = l.pos_bias_u;
  w.pos_bias_v = l.pos_bias_v;
  w.conv_norm_w = l.norm_conv_w;
  w.conv_norm_b = l.norm_conv_b;
  w.conv_pw1_w = l.pw1_w;
  w.conv_pw1_b = l.pw1_b;
  w.conv_dw_w = l.dw_w;
  w.conv_dw_b = l.dw_b;
  w.conv_pw2_w = l.pw2_w;
  w.conv_pw2_b = l.pw2_b;
  // Exactly one pair of norm tensors is filled. With layer norm the bn_w and bn_b tensors serve as
  // the norm's weight and bias; with batch norm the block gets a scale and a shift instead.
  // encoder_options sets conv_layer_norm from the same test, so the two must change together.
  if (hp.conv_norm_type == kLayerNorm) {
    w.conv_ln_w = l.bn_w;
    w.conv_ln_b = l.bn_b;
  } else {
    w.conv_bn_scale = l.bn_scale;
    w.conv_bn_shift = l.bn_shift;
  }
  w.ff2_norm_w = l.norm_ff2_w;
  w.ff2_norm_b = l.norm_ff2_b;
  w.ff2_w1 = l.ff2_w1;
  w.ff2_b1 = l.ff2_b1;
  w.ff2_w2 = l.ff2_w2;
  w.ff2_b2 = l.ff2_b2;
  w.out_norm_w = l.norm_out_w;
  w.out_norm_b = l.norm_out_b;
  return w;
}

namespace {

// Callback of the tap that build_encoder hands to block 0. The name is copied into the tensor, so
// the stack buffer may go away; an overlong one is cut by snprintf.
void name_block0(void*, const char* name, ggml_tensor* t) {
  char full[64];
  std::snprintf(full, sizeof full, "enc.block.0.%s", name);
  ggml_set_name(t, full);
  dump_mark_output(t);
}

}  // namespace

ggml_tensor* encoder_stem(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, ggml_tensor* mel,
                          const char* prefix, const char* family, bool direct_dw, ggml_tensor** stem_out) {
  PreEncodeSwitches sw{direct_dw, causal_stem(hp)};
  ggml_tensor* x = conformer_pre_encode(ctx, w.stem, mel, sw, prefix, family);
  // A stem that does not fit comes back as null and has to be passed on before the tensor is
  // named.
  if (x == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "%s.out", prefix);
  ggml_set_name(x, name);
  dump_mark_output(x);
  // Taken before the scaling: ggml_scale makes a new tensor, so the caller's stem_out keeps the
  // unscaled stem.
  if (stem_out != nullptr) *stem_out = x;
  if (!hp.xscaling) return x;
  std::snprintf(name, sizeof name, "%s.xscaled", prefix);
  // The factor is the square root of the width, for example 32 for a d_model of 1024.
  return name_tensor(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), name);
}

ConformerOptions encoder_options(const ParakeetHParams& hp, bool direct_dw) {
  ConformerOptions o;
  o.d_model = hp.d_model;
  o.n_heads = hp.n_heads;
  o.conv_kernel = hp.conv_kernel;
  o.direct_dw = direct_dw;
  o.stem_direct_dw = direct_dw;
  o.causal_downsampling = causal_stem(hp);
  o.conv_context_left = hp.conv_context_left;
  o.conv_context_right = hp.conv_context_right;
  o.conv_layer_norm = hp.conv_norm_type == kLayerNorm;
  return o;
}

// Applies the stem's length rule without building a graph. build_encoder reads T from the stem's
// result instead, so the count there is smaller when frames are dropped by kept_frames.
int64_t encoder_frames(const ParakeetHParams& hp, int64_t n_mel_frames) {
  return stem_length(n_mel_frames, causal_stem(hp));
}

namespace {

// Two linear layers with a ReLU between them: w3 * relu(w0 * x + b0) + b3. The result is added to
// x by the caller, so w3 has to map back to the width of x.
ggml_tensor* kernel_ff(ggml_context* ctx, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3,
                       ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w3, ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w0, x), b0))), b3);
}

}  // namespace

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernelWeights>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!enabled) return x;
  // One mask alone counts as none: both must be given for either to be used.
  const bool masked = spk_mask != nullptr && bg_mask != nullptr;
  for (const SpeakerKernelWeights& k : kernels) {
    if (k.position != 0) continue;
    // The [1, T] mask is broadcast over the D values of each frame. The sum replaces x, so the
    // background kernel below, and any later kernel, reads frames that already hold this answer.
    x = ggml_add(ctx, x, kernel_ff(ctx, k.w0, k.b0, k.w3, k.b3, masked ? ggml_mul(ctx, x, spk_mask) : x));
    if (!k.background) continue;
    if (masked) {
      x = ggml_add(ctx, x, kernel_ff(ctx, k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3, ggml_mul(ctx, x, bg_mask)));
    } else {
      // The background kernel's answer to silence: its first layer sees only its bias.
      ggml_tensor* h = ggml_relu(ctx, ggml_reshape_2d(ctx, k.bg_b0, ggml_nelements(k.bg_b0), 1));
      // With zero input, w0 * 0 + b0 is just b0, so bg_w0 is not needed. The answer is a single
      // column [D, 1], which ggml_add repeats over all T frames.
      x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, k.bg_w3, h), k.bg_b3));
    }
  }
  return x;
}

ParakeetEncoderGraph build_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                   int n_mel_frames, const BufferedWindowShape* buffered,
                                   const EncoderGraphOptions& options) {
  ParakeetEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  // The loader refuses every other geometry, so the shapes below always agree.
  if (hp.subsampling_factor != 8) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
        hp.subsampling_factor);
    return g;
  }
  const bool direct_dw = conv_direct_dw_enabled("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);

  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
  if (mel == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(mel, "mel.in");
  ggml_set_input(mel);
  dump_mark_output(mel);

  ggml_tensor* x = encoder_stem(ctx, w, hp, mel, "enc.pre_encode", "parakeet", direct_dw, &g.stem_out);
  if (x == nullptr) return g;
  if (options.speaker_injection != 0 && options.kept_frames >= 1) {
    g.kept = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, options.kept_frames), "mt_keep.in");
    // The rows are gathered before T is read below, so masks and positions cover the kept frames
    // only: 100 stem frames with 40 kept give T = 40. The reshape drops the trailing dimensions,
    // leaving one row of D values a frame.
    x = name_tensor(ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), g.kept),
                    "enc.pre_encode.mt_gathered");
  }
  if (hp.has_spk_kernel) {
    // Without injection both masks stay null and inject_speaker_kernels takes its unmasked path.
    // With it, each mask needs one value for each frame left after the gathering.
    if (options.speaker_injection != 0) {
      g.spk_mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "spk_mask.in");
      g.bg_mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "bg_mask.in");
    }
    x = name_tensor(inject_speaker_kernels(ctx, x, w.spk_kernels, true, g.spk_mask, g.bg_mask),
                    "enc.pre_encode.spk_injected");
  }
  const auto t = static_cast<int32_t>(x->ne[1]);
  const bool window = buffered == nullptr && attention_window(hp);
  // A window needs one position for each offset it can reach: left 70 and right 70 give 141.
  // Otherwise offsets run from t - 1 down to -(t - 1), so 100 frames give 199.
  const int32_t p = window ? hp.att_context_left + hp.att_context_right + 1 : 2 * t - 1;
  g.n_frames = t;
  g.n_positions = p;
  g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, p);
  ggml_set_name(g.pos_emb, "pos_emb.in");
  ggml_set_input(g.pos_emb);
  ConformerOptions o = encoder_options(hp, direct_dw);
  // Plain full attention creates no mask input, so attn_mask stays null and there is nothing to
  // fill.
  if (window || chunk_masked(hp) || buffered != nullptr) {
    g.attn_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t);
    ggml_set_name(g.attn_mask, window ? "attn.window_mask.in" : "attn.chunked_mask.in");
    ggml_set_input(g.attn_mask);
    g.chunked_mask = !window;
    o.attn_mask = g.attn_mask;
  }
  // When valid equals t there is no padding, and no mask input is made; the caller must check
  // conv_pad_mask for null before filling it.
  if (buffered != nullptr && buffered->valid >= 0 && buffered->valid < t) {
    g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, 1);
    ggml_set_name(g.conv_pad_mask, "conv.pad_mask.in");
    ggml_set_input(g.conv_pad_mask);
    o.conv_time_mask = g.conv_pad_mask;
  }
  // A chunk mask replaces the window: positions then span the whole input.
  const int32_t left = window ? hp.att_context_left : -1;
  const int32_t right = window ? hp.att_context_right : -1;
  const ConformerTap tap{&name_block0, nullptr};
  // The middle block's output is named for the dumps (the last one's is "enc.final").
  const int32_t middle = hp.n_layers / 2, last = hp.n_layers - 1;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    x = conformer_block(ctx, x, g.pos_emb, layer_weights(w.layers[static_cast<size_t>(i)], hp), o,
                        left, right, i == 0 ? &tap : nullptr);
    // Inputs are already stored in g by now, so an empty record is returned in its place, leaving
    // no tensors of a graph that was never finished.
    if (x == nullptr) return ParakeetEncoderGraph{};
    // With 24 layers this is block 12. Models of one or two layers have no such block, since index
    // 0 and the last index are excluded.
    if (i >= 1 && i == middle && i != last) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      dump_mark_output(name_tensor(x, name));
    }
  }
  ggml_set_name(x, "enc.final");
  // Marking the output keeps ggml's allocator from reusing its memory before the result is read.
  ggml_set_output(x);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return ParakeetEncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, x);
  g.mel_in = mel;
  g.output = x;
  return g;
}

void fill_positions(const ParakeetHParams& hp, int n_frames, int n_positions, std::vector<float>& out) {
  // Row 0 holds the largest offset. With a window of 70 and 70 the rows run from 70 to -70 and
  // n_frames plays no part; without one, 100 frames run from 99 to -99.
  fill_relative_positions(hp.d_model, attention_window(hp) ? hp.att_context_left : n_frames - 1, n_positions, out);
}

void fill_relative_positions(int d, int s, int n_positions, std::vector<float>& out) {
  out.assign(static_cast<size_t>(d) * n_positions, 0.0f);
  std::vector<float> omega(static_cast<size_t>(d / 2));
  for (int k = 0; k < d / 2; ++k) omega[static_cast<size_t>(k)] = std::exp(-2.0f * k * 9.2103405f / d);
  for (int i = 0; i < n_positions; ++i) {
    const auto pos = static_cast<float>(s - i);
    float* row = out.data() + static_cast<size_t>(i) * d;
    for (int k = 0; k < d / 2; ++k) {
      // Sine and cosine alternate within a row. An odd d would leave the last value at zero;
      // check_encoder_hparams refuses such widths.
      row[2 * k] = std::sin(pos * omega[static_cast<size_t>(k)]);
      row[2 * k + 1] = std::cos(pos * omega[static_cast<size_t>(k)]);
    }
  }
}

void fill_window_mask(int n_frames, int left, int right, std::vector<float>& out) {
  out.assign(static_cast<size_t>(n_frames) * n_frames, -std::numeric_limits<float>::infinity());
  for (int i = 0; i < n_frames; ++i) {
    // With 5 frames, left 2 and right 1, query 3 sees keys 1 to 4 and query 0 sees keys 0 and 1.
    // Both limits must be at least 0, so that a query always sees itself.
    for (int j = std::max(0, i - left); j <= std::min(n_frames - 1, i + right); ++j) {
      out[static_cast<size_t>(i) * n_frames + j] = 0.0f;
    }
  }
}

void build_buffered_attention_mask(std::vector<float>& out, int n_frames, int left, int chunk, int right, int valid) {
  out.assign(static_cast<size_t>(n_frames) * n_frames, -std::numeric_limits<float>::infinity());
  for (int i = 0; i < n_frames; ++i) {
    float* row = out.data() + static_cast<size_t>(i) * n_frames;
    if (i >= valid) {
      // A row without any key would make the softmax NaN, which the convolution spreads to real frames.
      row[i] = 0.0f;
      continue;
    }
    // All queries of a chunk share one span, counted from the chunk's first frame. With chunk 4,
    // left 6, right 2, 16 frames and 13 valid, query 9 has h = 8 and sees keys 2 to 12: the right
    // context would reach 13, but valid cuts it. The chunk must be at least 1 because it divides.
    const int h = chunk * (i / chunk);
    const int end = std::min({h + chunk - 1 + right, n_frames - 1, valid - 1});
    for (int j = std::max(0, h - left); j <= end; ++j) row[j] = 0.0f;
  }
}

void fill_chunked_mask(int n_frames, int left, int right, std::vector<float>& out) {
  out.assign(static_cast<size_t>(n_frames) * n_frames, -std::numeric_limits<float>::infinity());
  const int chunk = right + 1;
  for (int i = 0; i < n_frames; ++i) {
    const int m = i / chunk;
    // An unlimited left context reaches back to the first frame.
    const int first = left < 0 ? 0 : std::max(m - left / chunk, 0) * chunk;
    const int end = std::min((m + 1) * chunk, n_frames);
    for (int j = first; j < end; ++j) out[static_cast<size_t>(i) * n_frames + j] = 0.0f;
  }
}

}  // namespace transcribe::parakeet
