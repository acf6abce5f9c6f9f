/*
 * Describes the streaming model's encoder side as ggml graphs; the builders compute nothing, so
 * the caller has to fill the named inputs and run each graph. Samples become encoder frames, the
 * adapter turns these into decoder-width frames, and the projection graph makes each decoder
 * layer's cross-attention keys and values from them. The host hands those back to the commit
 * graph, which writes them into the cache the decoder reads. On refused arguments or a failed
 * graph allocation a builder logs and returns a struct whose `graph` is null, so callers must test
 * that field first.
 */
#include "moonshine_streaming/graphs.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer.h"
#include "core/log.h"
#include "runtime/dump.h"
#include "whisper/layers.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::attention;
using moonshine::heads;
using whisper::linear;

// A graph's capacity is fixed when it is made and ggml asserts once an expansion passes it, so
// adding nodes per layer may call for larger bounds.
constexpr int kEncoderNodes = 8192;
constexpr int kSmallNodes = 4096;
constexpr int kConvKernel = 5;
// With kernel width minus one zeros in front, an output frame depends on its own input frame and
// the four before it, never on later audio.
constexpr int kCausalPad = kConvKernel - 1;

// One causal stride-2 stage of the embedder: x [C, T] zero-padded by 4 frames before its start,
// the width-5 kernel, the bias; result [C_out, ceil(T / 2)].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
  // The padding goes on the left of dimension 1, which is time. Five frames become nine, and (9 -
  // 5) / 2 + 1 gives three outputs; four frames give two.
  ggml_tensor* t = ggml_pad_ext(ctx, x, 0, 0, kCausalPad, 0, 0, 0, 0, 0);
  ggml_tensor* y = conv1d_channels_first(ctx, kernel, t, 2, 0);
  return ggml_add(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]), bias);
}

}  // namespace

void fill_sliding_window_mask(int T, int left, int right, float* out) {
  for (int q = 0; q < T; ++q) {
    for (int k = 0; k < T; ++k) {
      // With left = 3 and right = 2, query 5 may see keys 3 to 6: two earlier frames, itself and
      // one later. Each side thus counts the query's own frame. Keys vary fastest, as in the [T,
      // T] mask tensor, and `out` must hold T * T floats.
      out[static_cast<size_t>(q) * T + k] = (q - left < k && k < q + right) ? 0.0f : -INFINITY;
    }
  }
}

bool dump_block_selected(size_t i, size_t n_layers) {
  if (n_layers <= 8 || i == 0 || i + 1 == n_layers) return true;
  const double last = static_cast<double>(n_layers - 1);
  for (double f : {0.25, 0.5, 0.75}) {
    // For 12 layers the last index is 11 and the products 2.75, 5.5 and 8.25 round to 3, 6 and 8,
    // so blocks 0, 3, 6, 8 and 11 are selected.
    if (static_cast<double>(i) == std::nearbyint(last * f)) return true;
  }
  return false;
}

int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples) {
  if (hp.frame_len < 1) return 0;
  // Each (n + 1) / 2 is the rounded-up halving of one causal_conv stage, so this must change along
  // with the strides there. With frame_len 80, 400 samples make 5 frames, then 3, then 2.
  const int64_t c = n_samples / hp.frame_len, c1 = (c + 1) / 2;
  return static_cast<int32_t>((c1 + 1) / 2);
}

moonshine::DecoderView decoder_view(const MoonshineStreamingTensors& t, const MoonshineStreamingHParams& hp) {
  moonshine::DecoderView v;
  v.tag = "moonshine_streaming";
  // The view points into `t` rather than copying the blocks, so it must not outlive the tensors.
  v.blocks = &t.dec_blocks;
  v.token_embd = t.token_embd_w;
  v.final_norm = t.dec_final_norm_w;
  v.head = t.lm_head_w;
  v.d_model = hp.dec_d_model;
  v.n_heads = hp.dec_n_heads;
  v.ffn_dim = hp.dec_ffn_dim;
  v.widths = decoder_heads(hp);
  v.rope_theta = hp.rope_theta;
  return v;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHParams& hp, int n_samples, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples < 1) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
        static_cast<void*>(ctx), n_samples);
    return g;
  }
  const int L = hp.frame_len;
  // A frame_len below 1 has to be caught before the modulus and the divisions that follow.
  if (L < 1 || n_samples < L) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
        n_samples);
    return g;
  }
  if (n_samples % L != 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad before "
        "calling)",
        n_samples, L);
    return g;
  }
  // A is the width of all heads together and may be smaller than the model width; the reshapes
  // inside a block use A, and attn_out_w returns to the model width.
  const int H = hp.enc_n_heads, A = hp.enc_n_heads * hp.enc_head_dim;
  const HeadWidths w = encoder_heads(hp);
  const int C = n_samples / L;
  const int T = encoder_frames(hp, n_samples);
  g.t_enc = T;
  g.audio_in = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
  mark(g.audio_in, "enc.audio.in");
  ggml_tensor* x = ggml_reshape_2d(ctx, g.audio_in, L, C);
  // Each column is one frame of L samples, and ggml_norm works along that column. A frame is thus
  // normalized from its own samples alone, whatever slice it arrives in.
  g.cmvn_out = x = mark(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
  // asinh(k x) = log(k x + sqrt((k x)^2 + 1)), with k = exp(log_k).
  ggml_tensor* kx = ggml_mul(ctx, x, ggml_exp(ctx, t.comp_log_k));
  // The scale by 1 and bias of 1 add the 1 under the root. For kx = 0.75 the root is 1.25 and the
  // result log(2), about 0.69; zero stays zero.
  x = ggml_log(ctx, ggml_add(ctx, kx, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, kx), 1.0f, 1.0f))));
  g.comp_out = mark(x, "enc.embedder.comp.out");
  g.linear_out = x = mark(ggml_silu(ctx, ggml_mul_mat(ctx, t.linear_w, x)), "enc.embedder.linear.out");
  g.conv1_out = x = mark(ggml_silu(ctx, causal_conv(ctx, x, t.conv1_w, t.conv1_b)), "enc.embedder.conv1.out");
  g.conv2_out = x = mark(causal_conv(ctx, x, t.conv2_w, t.conv2_b), "enc.embedder.conv2.out");

  char name[64];
  const size_t n_layers = t.enc_blocks.size();
  for (size_t i = 0; i < n_layers; ++i) {
    std::snprintf(name, sizeof name, "enc.swa_mask.%zu", i);
    // Every layer has its own mask because the window sizes differ by layer: layer i takes entries
    // 2i and 2i + 1 of sliding_windows. All T * T values must be set before the graph runs.
    g.masks.push_back(named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name));
  }
  for (size_t i = 0; i < n_layers; ++i) {
    const EncoderBlock& b = t.enc_blocks[i];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, nullptr);
    auto split = [&](ggml_tensor* weight) {
      return heads(ctx, ggml_reshape_3d(ctx, linear(ctx, h, weight, nullptr), w.head_dim, H, T), false);
    };
    // The host writes 32-bit floats; the half-precision copy still holds both mask values, 0 and
    // -inf, exactly.
    ggml_tensor* mask = ggml_cast(ctx, g.masks[i], GGML_TYPE_F16);
    ggml_tensor* a = ggml_reshape_2d(ctx, attention(ctx, split(b.attn_q_w), split(b.attn_k_w), split(b.attn_v_w), mask,
                                                    flash, w),
                                     A, T);
    x = ggml_add(ctx, x, linear(ctx, a, b.attn_out_w, nullptr));
    x = ggml_add(ctx, x, moonshine::gelu_ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, nullptr), b));
    ggml_tensor* out = nullptr;
    if (dump_block_selected(i, n_layers)) {
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      out = mark(x, name);
    }
    // Blocks that are not selected push null, which keeps the index equal to the layer number;
    // readers must test for it.
    g.block_outputs.push_back(out);
  }
  g.final_out = named_output(mark(layer_norm(ctx, x, t.enc_final_norm_w, nullptr), "enc.final"), "enc.final");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // Expanding the last tensor brings in everything it depends on, so the stages and blocks before
  // it need no expansion of their own.
  ggml_build_forward_expand(g.graph, g.final_out);
  return g;
}

AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHParams& hp, int T) {
  AdapterGraph g;
  if (ctx == nullptr || T < 1) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
        T);
    return g;
  }
  // Without a projection the sum goes to the decoder at encoder width, so the two widths have to
  // agree.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
        hp.enc_d_model, hp.dec_d_model);
    return g;
  }
  g.encoder_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T), "adapter.encoder_in");
  g.pos_ids = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
  // The host supplies the positions, so a slice from the middle of a stream can carry its true
  // frame numbers. Each id must be a valid row of the position table.
  g.pos_emb = named_output(mark(ggml_get_rows(ctx, t.adapter_pos_emb_w, g.pos_ids), "adapter.pos_emb"), "adapter.pos_emb");
  ggml_tensor* x = ggml_add(ctx, g.encoder_in, g.pos_emb);
  // Positions are added at encoder width, so the projection has to come after the sum.
  if (hp.adapter_has_proj) x = ggml_mul_mat(ctx, t.adapter_proj_w, x);
  g.out = named_output(mark(x, "adapter.out"), "adapter.out");
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return AdapterGraph{};
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                           const MoonshineStreamingHParams& hp, int n_frames) {
  CrossKvProjGraph g;
  if (ctx == nullptr || n_frames < 1) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
        static_cast<void*>(ctx), n_frames);
    return g;
  }
  g.input = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames), "dec.encoder_in_adapted.proj");
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return CrossKvProjGraph{};
  }
  char name[64];
  for (size_t l = 0; l < t.dec_blocks.size(); ++l) {
    std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
    // The products treat each frame separately, so projecting a stream chunk by chunk gives the
    // keys and values that one pass over all frames would.
    g.k.push_back(named_output(ggml_mul_mat(ctx, t.dec_blocks[l].cross_k_w, g.input), name));
    std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
    g.v.push_back(named_output(ggml_mul_mat(ctx, t.dec_blocks[l].cross_v_w, g.input), name));
    // No layer's keys or values feed another tensor here, so each needs its own expansion or it
    // would not be computed.
    ggml_build_forward_expand(g.graph, g.k.back());
    ggml_build_forward_expand(g.graph, g.v.back());
  }
  return g;
}

CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int first, int T) {
  CrossKvCommitGraph g;
  // T beyond n_cross would write past a layer's share of the cache into the next layer's frames.
  const bool cache_ok = cache.kv_cross_k != nullptr && cache.kv_cross_v != nullptr && T <= cache.n_cross;
  if (ctx == nullptr || first < 0 || first >= T || !cache_ok) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
        static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return CrossKvCommitGraph{};
  }
  const int D = hp.dec_d_model, n = T - first;
  const int64_t n_elem = int64_t{D} * n;
  char name[64];
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
    // The inputs hold new frames only: column 0 is frame `first`, not frame 0.
    g.k_in.push_back(named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n), name));
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
    g.v_in.push_back(named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n), name));
    // Where the decoder's cross-attention reads frame `first` of layer l.
    const int64_t offset = (int64_t{l} * cache.n_cross + first) * D;
    // Offsets count elements. With D = 320, n_cross = 100, first = 40 and T = 50, layer 2 starts
    // at (200 + 40) * 320 = 76800 and writes 3200 values, ending before layer 3's start at 96000.
    moonshine::copy_into(ctx, g.graph, g.k_in.back(), cache.kv_cross_k, n_elem, offset);
    moonshine::copy_into(ctx, g.graph, g.v_in.back(), cache.kv_cross_v, n_elem, offset);
  }
  return g;
}

}  // namespace transcribe::moonshine_streaming
