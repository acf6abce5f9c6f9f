/*
 * Turns mel frames into audio embeddings: fixed-length chunks pass through three convolutions
 * separately, then their tokens are joined into one sequence for the transformer layers and the
 * output projection. plan_chunks sets the sizes; pack_mel_chunks, chunk_positions and encoder_mask
 * compute values in the layouts of the graph's named inputs, while the build functions only
 * describe the computation. Packing and building must use the same plan. The single form cuts off
 * padded tokens, whereas the batched form keeps them and takes a mask per utterance.
 */
#include "qwen3_asr/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::qwen3_asr {
namespace {

// A ggml graph has a fixed node capacity and aborts when it is exceeded, so much deeper encoders
// would need a larger number.
constexpr int kEncoderNodes = 8192;
constexpr float kNormEps = 1e-5f;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w), b);
}

// ggml's direct convolution makes its patches a slice at a time in one work buffer, where the
// im2col of ggml_conv_2d holds them all (for 30 s of audio 207 MB in the second convolution).
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y =
      w->ne[2] == 1 ? conv2d_single_input(ctx, w, x, 2, 1) : ggml_conv_2d_direct(ctx, w, x, 2, 2, 1, 1, 1, 1);
  // The bias becomes [1, 1, channels, 1] so that it broadcasts over time and frequency.
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)));
}

// The stem over [chunk_len, mels, 1, chunks] and conv_out: [d_model, tokens_per_chunk, chunks],
// or null (logged) when the convolutions do not give tokens_per_chunk rows.
ggml_tensor* stem(ggml_context* ctx, const Tensors& t, ggml_tensor* mel, int64_t tpc, bool batched) {
  ggml_tensor* x = conv(ctx, mel, t.conv0_w, t.conv0_b);
  x = conv(ctx, x, t.conv1_w, t.conv1_b);
  x = conv(ctx, x, t.conv2_w, t.conv2_b);  // [time, F', channels, chunks]
  // The positions and the later reshapes rely on this length, so a mismatch ends the build here.
  // With 3-wide kernels, 100 frames shrink to 50, 25 and then 13.
  if (x->ne[0] != tpc) {
    const auto w = static_cast<long long>(x->ne[0]), want = static_cast<long long>(tpc);
    if (batched) {
      log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld", w, want);
    } else {
      log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld", w, want);
    }
    return nullptr;
  }
  // Brings frequency and channels next to each other so that the reshape can merge them into one
  // feature vector per time step. The permute only changes strides; the copy makes the memory
  // contiguous for the reshape.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F', channels, time, chunks]
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
  return ggml_mul_mat(ctx, t.conv_out_w, x);
}

ggml_tensor* head(ggml_context* ctx, const Tensors& t, ggml_tensor* x, ggml_tensor** ln_post) {
  x = layer_norm(ctx, x, t.ln_post_w, t.ln_post_b);
  if (ln_post != nullptr) *ln_post = mark(x, "enc.ln_post.out");
  x = ggml_gelu_erf(ctx, linear(ctx, x, t.proj1_w, t.proj1_b));
  return linear(ctx, x, t.proj2_w, t.proj2_b);
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char* name) {
  return named_input(ggml_new_tensor_4d(ctx, type, a, b, c, d), name);
}

}  // namespace

// With n_window = 50 and 250 frames there are 3 chunks of 100, the last holding 50. If conv3 gives
// 13 for 100 and 7 for 50, padded_tokens is 39 and valid_tokens is 7 + 2 * 13 = 33.
ChunkPlan plan_chunks(int n_frames, const HParams& hp) {
  ChunkPlan p;
  p.n_frames = n_frames;
  const int64_t chunk = int64_t{2} * hp.n_window;
  p.chunk_len = static_cast<int32_t>(std::min<int64_t>(chunk, INT32_MAX));
  // The chunk count keeps its default here, and the division below never sees a zero chunk.
  if (n_frames <= 0 || hp.n_window <= 0) return p;
  p.n_chunks = static_cast<int32_t>((n_frames + chunk - 1) / chunk);
  // Lies between 1 and the chunk length: 200 frames in chunks of 100 give a full last chunk, not
  // an empty third one.
  p.last_len = static_cast<int32_t>(n_frames - int64_t{p.n_chunks - 1} * chunk);
  p.tokens_per_chunk = static_cast<int32_t>(conv3(chunk));
  p.last_tokens = static_cast<int32_t>(conv3(p.last_len));
  p.padded_tokens = p.n_chunks * p.tokens_per_chunk;
  p.valid_tokens = p.last_tokens + (p.n_chunks - 1) * p.tokens_per_chunk;
  return p;
}

// Reorders rows of n_frames values into chunk, row, time, the memory order of enc.mel_in. `out`
// must hold n_chunks * rows * chunk_len floats.
void pack_mel_chunks(const float* mel, int rows, const ChunkPlan& plan, float* out) {
  const size_t L = static_cast<size_t>(plan.chunk_len);
  // The copy below fills just last_len frames of the last chunk, so its tail has to be zeroed
  // beforehand.
  std::fill(out, out + static_cast<size_t>(plan.n_chunks) * rows * L, 0.0f);
  for (int c = 0; c < plan.n_chunks; ++c) {
    const size_t start = static_cast<size_t>(c) * L;
    const size_t len = c == plan.n_chunks - 1 ? static_cast<size_t>(plan.last_len) : L;
    for (int r = 0; r < rows; ++r) {
      // With 128 rows, 250 frames and chunks of 100, chunk 1 row 2 goes from offset 2 * 250 + 100
      // = 600 to (128 + 2) * 100 = 13000.
      std::memcpy(out + (static_cast<size_t>(c) * rows + r) * L, mel + static_cast<size_t>(r) * plan.n_frames + start,
                  len * sizeof(float));
    }
  }
}

// Sines fill the first half of a row and cosines the second. For d = 4 the rates are 1 and
// 1/10000, so row 1 is sin 1, sin 0.0001, cos 1, cos 0.0001. An odd width leaves the table zero.
void chunk_positions(int d, int count, std::vector<float>& out) {
  out.assign(static_cast<size_t>(std::max(0, d)) * static_cast<size_t>(std::max(0, count)), 0.0f);
  if (d < 1 || d % 2 != 0 || count < 1) return;
  const int half = d / 2;
  // With d = 2 there is a single rate, and the guard avoids dividing by zero.
  const double inc = half > 1 ? std::log(10000.0) / (half - 1) : 0.0;
  for (int p = 0; p < count; ++p) {
    for (int j = 0; j < half; ++j) {
      const double a = p * std::exp(-j * inc);
      out[static_cast<size_t>(p) * d + j] = static_cast<float>(std::sin(a));
      out[static_cast<size_t>(p) * d + half + j] = static_cast<float>(std::cos(a));
    }
  }
}

// The mask is added to the attention scores, so zeros block nothing and tokens attend across chunk
// borders. Its size is quadratic: 33 tokens need 1089 values.
std::vector<float> encoder_mask(int valid_tokens) {
  return std::vector<float>(static_cast<size_t>(valid_tokens) * static_cast<size_t>(valid_tokens), 0.0f);
}

// Normalizes before attention and before the feed-forward part, and adds each result back to its
// input. x is [d_model, T, B], where a two-dimensional x counts as B = 1.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b, int d_model,
                           int n_heads, bool flash) {
  const int64_t hd = d_model / n_heads, T = x->ne[1], B = x->ne[2];
  ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
  auto split = [&](ggml_tensor* y) {
    // Gives [hd, T, n_heads, B], so that attention runs per head. The reshape requires d_model to
    // be divisible by n_heads.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, n_heads, T, B), 0, 2, 1, 3));
  };
  ggml_tensor* q = split(linear(ctx, h, b.q_w, b.q_b));
  ggml_tensor* k = split(linear(ctx, h, b.k_w, b.k_b));
  ggml_tensor* v = split(linear(ctx, h, b.v_w, b.v_b));
  ggml_tensor* o = attend(ctx, q, k, v, mask, flash);  // [d_model, T, B]
  if (B == 1) o = ggml_reshape_2d(ctx, o, o->ne[0], T);
  x = ggml_add(ctx, x, linear(ctx, o, b.out_w, b.out_b));
  h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  h = ggml_gelu_erf(ctx, linear(ctx, h, b.fc1_w, b.fc1_b));
  return ggml_add(ctx, x, linear(ctx, h, b.fc2_w, b.fc2_b));
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const ChunkPlan& plan,
                                 bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || plan.n_chunks <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
        plan.n_chunks);
    return g;
  }
  const int64_t tpc = plan.tokens_per_chunk, V = plan.valid_tokens, P = plan.padded_tokens, d = hp.enc_d_model;
  g.plan = plan;
  g.mel_in = input(ctx, GGML_TYPE_F32, plan.chunk_len, hp.num_mel_bins, 1, plan.n_chunks, "enc.mel_in");
  g.pos_emb = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tpc), "enc.pos_emb.in");
  g.attn_mask = named_input(ggml_new_tensor_2d(ctx, mask_type(flash), V, V), "enc.attn_mask.in");
  ggml_tensor* s = stem(ctx, t, g.mel_in, tpc, false);
  if (s == nullptr) return EncoderGraph{};
  g.subsample = mark(s, "enc.subsample.out");
  // The position table covers one chunk and broadcasts over the chunks, so positions restart in
  // each of them before the chunks are joined into P rows.
  ggml_tensor* x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, s, g.pos_emb)), d, P);
  // Padding sits only at the end of the last chunk, so keeping the first V rows removes exactly
  // that: 39 rows become 33 in the example of plan_chunks.
  if (V < P) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, V, x->nb[1], 0));
  g.pos_add = mark(x, "enc.pos_add.out");
  char name[64];
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    x = encoder_block(ctx, x, g.attn_mask, t.enc_blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads,
                      flash);
    if (i == 0) g.block_first = mark(x, "enc.block.0.out");
    // With a single layer, block_first already covers it and block_last stays null.
    if (i == hp.enc_n_layers - 1 && i > 0) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.block_last = mark(x, name);
    }
  }
  g.output = head(ctx, t, x, &g.ln_post);
  ggml_set_output(mark(g.output, "enc.proj.out"));
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  // Expanding the intermediate results as well puts them in the graph even where the output does
  // not depend on them; nodes already present are not added twice.
  for (ggml_tensor* p : {g.subsample, g.pos_add, g.block_first, g.block_last, g.ln_post}) {
    if (p != nullptr) ggml_build_forward_expand(g.graph, p);
  }
  return g;
}

// Gives each utterance chunks_max chunks, whatever its length. With 13 tokens per chunk,
// chunks_max = 3 and batch = 2, enc.mel_in has 6 chunks and the encoder input is [d, 39, 2].
// Output rows for padding remain, so the caller has to skip them.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                int chunks_max, int batch, bool flash) {
  BatchedEncoderGraph g;
  if (ctx == nullptr || chunks_max <= 0 || batch <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max,
        batch);
    return g;
  }
  const int64_t tpc = conv3(int64_t{2} * hp.n_window), E = tpc * chunks_max, d = hp.enc_d_model;
  g.batch = batch;
  g.chunks_max = chunks_max;
  g.tokens_per_chunk = static_cast<int32_t>(tpc);
  g.rows = static_cast<int32_t>(E);
  g.mel_in = input(ctx, GGML_TYPE_F32, int64_t{2} * hp.n_window, hp.num_mel_bins, 1, int64_t{batch} * chunks_max,
                   "enc.mel_in");
  g.pos_emb = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tpc), "enc.pos_emb.in");
  // One E by E mask per utterance; the third dimension of 1 broadcasts over the heads. It has to
  // hide the padded rows, which are not cut off here.
  g.attn_mask = input(ctx, mask_type(flash), E, E, 1, batch, "enc.attn_mask.in");
  ggml_tensor* s = stem(ctx, t, g.mel_in, tpc, true);
  if (s == nullptr) return BatchedEncoderGraph{};
  // Splits the chunk dimension by utterance, which requires the chunks of one utterance to be
  // adjacent in enc.mel_in.
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, s, g.pos_emb)), d, E, batch);
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    x = encoder_block(ctx, x, g.attn_mask, t.enc_blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads,
                      flash);
  }
  g.output = head(ctx, t, x, nullptr);
  ggml_set_output(name_tensor(g.output, "enc.proj.out"));
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::qwen3_asr
