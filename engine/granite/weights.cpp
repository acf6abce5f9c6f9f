/*
 * Fills the weight handles of the Granite Speech model from a ggml context by building each
 * tensor's file name and giving the binder the type and shape that the hyperparameters imply.
 * bind_tensors walks encoder, projector and decoder in that order through one TensorBinder, whose
 * ok flag carries a failure forward to the points where it is tested. The extents are derived once
 * by encoder_dims and passed to the per-block helper, which is exported and takes the naming style
 * as an argument. Shapes follow ggml order, input width first, so {E, F} is a matrix taking E
 * values to F.
 */
#include "granite/weights.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/log.h"

namespace transcribe::granite {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "granite";

// Binds "<prefix>.<index>.<suffix>".
struct Indexed {
  // Held by reference, so a failed bind here shows in the ok flag the caller tests afterwards.
  TensorBinder& b;
  const char* prefix;
  int index;
  void operator()(ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) const {
    // snprintf cuts a longer name to fit, and the shortened name would then be the one looked up.
    char name[160];
    std::snprintf(name, sizeof name, "%s.%d.%s", prefix, index, suffix);
    b.bind(slot, types, name, shape);
  }
};

}  // namespace

// The products are taken in int64, since the hyperparameters come in as 32-bit values. The
// position count covers offsets from -enc_max_pos_emb to +enc_max_pos_emb including zero, so a
// maximum of 512 gives 1025 rows.
EncoderDims encoder_dims(const HParams& hp) {
  const int64_t E = hp.enc_hidden;
  return {E, E * hp.feedforward_mult, int64_t{hp.enc_n_heads} * hp.enc_head_dim, hp.enc_head_dim,
          2 * int64_t{hp.enc_max_pos_emb} + 1, E * hp.conv_expansion, hp.conv_kernel_size};
}

// The separator lets one table serve two naming styles: for block 3, "ff1|up.weight" becomes
// "enc.blocks.3.ff1.up.weight" with '.' and "enc.blocks.3.ff1_up.weight" with '_'. Suffixes
// without a bar, such as the norms, read the same in both. Results are left in the binder's ok
// flag, which the caller has to test.
void bind_encoder_layer(TensorBinder& b, int i, const EncoderDims& d, char separator, EncoderLayer& l) {
  const int64_t E = d.E, F = d.F, H = d.H, X = d.X;
  char name[160];
  // "|" stands for the separator between a module and its part ("ff1.up" or "ff1_up").
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    // The suffix is a string literal, so the bar is replaced in a copy.
    std::string part(suffix);
    std::replace(part.begin(), part.end(), '|', separator);
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, part.c_str());
    b.bind(slot, types, name, shape);
  };
  t(l.norm_ff1_w, Types::f32, "norm_ff1.weight", {E});
  t(l.norm_ff1_b, Types::f32, "norm_ff1.bias", {E});
  t(l.ff1_up_w, Types::weight, "ff1|up.weight", {E, F});
  t(l.ff1_up_b, Types::f32, "ff1|up.bias", {F});
  t(l.ff1_down_w, Types::weight, "ff1|down.weight", {F, E});
  t(l.ff1_down_b, Types::f32, "ff1|down.bias", {E});
  t(l.norm_attn_w, Types::f32, "norm_attn.weight", {E});
  t(l.norm_attn_b, Types::f32, "norm_attn.bias", {E});
  t(l.attn_q, Types::weight, "attn|q.weight", {E, H});
  // Keys and values share one matrix, hence the output of 2H where the query has H. Neither this
  // nor the query has a bias slot.
  t(l.attn_kv, Types::weight, "attn|kv.weight", {E, 2 * H});
  t(l.attn_out_w, Types::weight, "attn|out.weight", {H, E});
  t(l.attn_out_b, Types::f32, "attn|out.bias", {E});
  // One row of head width for each relative offset; the heads share the table.
  t(l.attn_rel_pos_emb, Types::weight, "attn|rel_pos_emb.weight", {d.D, d.P});
  t(l.norm_conv_w, Types::f32, "norm_conv.weight", {E});
  t(l.norm_conv_b, Types::f32, "norm_conv.bias", {E});
  // Twice the channels that the depthwise kernel below takes.
  t(l.conv_pw1_w, Types::conv, "conv|pointwise1.weight", {1, E, 2 * X});
  t(l.conv_pw1_b, Types::f32, "conv|pointwise1.bias", {2 * X});
  // The middle extent is 1 because a depthwise kernel sees a single input channel per output
  // channel.
  t(l.conv_dw, Types::conv, "conv|depthwise.weight", {d.K, 1, X});
  t(l.bn_w, Types::f32, "conv|bn.weight", {X});
  t(l.bn_b, Types::f32, "conv|bn.bias", {X});
  // The running statistics are bound as stored; bn_scale and bn_shift are not file tensors and
  // stay null here.
  t(l.bn_mean, Types::f32, "conv|bn.running_mean", {X});
  t(l.bn_var, Types::f32, "conv|bn.running_var", {X});
  t(l.conv_pw2_w, Types::conv, "conv|pointwise2.weight", {1, X, E});
  t(l.conv_pw2_b, Types::f32, "conv|pointwise2.bias", {E});
  t(l.norm_ff2_w, Types::f32, "norm_ff2.weight", {E});
  t(l.norm_ff2_b, Types::f32, "norm_ff2.bias", {E});
  t(l.ff2_up_w, Types::weight, "ff2|up.weight", {E, F});
  t(l.ff2_up_b, Types::f32, "ff2|up.bias", {F});
  t(l.ff2_down_w, Types::weight, "ff2|down.weight", {F, E});
  t(l.ff2_down_b, Types::f32, "ff2|down.bias", {E});
  t(l.norm_post_w, Types::f32, "norm_post.weight", {E});
  t(l.norm_post_b, Types::f32, "norm_post.bias", {E});
}

namespace {

// Self-attention and the feed-forward stay in the projector's width Hp. Cross-attention is where
// the encoder's width enters, through the key and value matrices alone.
void bind_qformer_layer(TensorBinder& b, int i, const HParams& hp, QFormerLayer& l) {
  const int64_t Hp = hp.prj_hidden, Ip = hp.prj_intermediate, Ce = hp.prj_encoder_hidden_size;
  const Indexed t{b, "proj.qformer.blocks", i};
  t(l.sa_q_w, Types::weight, "self_attn.q.weight", {Hp, Hp});
  t(l.sa_q_b, Types::f32, "self_attn.q.bias", {Hp});
  t(l.sa_k_w, Types::weight, "self_attn.k.weight", {Hp, Hp});
  t(l.sa_k_b, Types::f32, "self_attn.k.bias", {Hp});
  t(l.sa_v_w, Types::weight, "self_attn.v.weight", {Hp, Hp});
  t(l.sa_v_b, Types::f32, "self_attn.v.bias", {Hp});
  t(l.sa_out_w, Types::weight, "self_attn.out.weight", {Hp, Hp});
  t(l.sa_out_b, Types::f32, "self_attn.out.bias", {Hp});
  t(l.norm_sa_w, Types::f32, "norm_self_attn.weight", {Hp});
  t(l.norm_sa_b, Types::f32, "norm_self_attn.bias", {Hp});
  t(l.ca_q_w, Types::weight, "cross_attn.q.weight", {Hp, Hp});
  t(l.ca_q_b, Types::f32, "cross_attn.q.bias", {Hp});
  t(l.ca_k_w, Types::weight, "cross_attn.k.weight", {Ce, Hp});
  t(l.ca_k_b, Types::f32, "cross_attn.k.bias", {Hp});
  t(l.ca_v_w, Types::weight, "cross_attn.v.weight", {Ce, Hp});
  t(l.ca_v_b, Types::f32, "cross_attn.v.bias", {Hp});
  t(l.ca_out_w, Types::weight, "cross_attn.out.weight", {Hp, Hp});
  t(l.ca_out_b, Types::f32, "cross_attn.out.bias", {Hp});
  t(l.norm_ca_w, Types::f32, "norm_cross_attn.weight", {Hp});
  t(l.norm_ca_b, Types::f32, "norm_cross_attn.bias", {Hp});
  t(l.ffn_up_w, Types::weight, "ffn.up.weight", {Hp, Ip});
  t(l.ffn_up_b, Types::f32, "ffn.up.bias", {Ip});
  t(l.ffn_down_w, Types::weight, "ffn.down.weight", {Ip, Hp});
  t(l.ffn_down_b, Types::f32, "ffn.down.bias", {Hp});
  t(l.norm_ffn_w, Types::f32, "norm_ffn.weight", {Hp});
  t(l.norm_ffn_b, Types::f32, "norm_ffn.bias", {Hp});
}

// Tests the flag per layer, so loading stops at the first bad decoder block. The return is 4 for a
// failed bind and load_error's own code for a type mismatch.
int bind_decoder_layer(TensorBinder& b, int i, const HParams& hp, DecoderLayer& l) {
  const int64_t D = hp.dec_hidden, Hq = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  // Key and value heads may be fewer than query heads: 16 query heads and 4 key/value heads of
  // width 64 give Hq = 1024 and Hk = 256.
  const int64_t Hk = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, F = hp.dec_intermediate;
  const Indexed t{b, "dec.blocks", i};
  t(l.norm_attn, Types::f32, "norm_attn.weight", {D});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {D});
  t(l.q, Types::weight, "attn.q.weight", {D, Hq});
  t(l.k, Types::weight, "attn.k.weight", {D, Hk});
  t(l.v, Types::weight, "attn.v.weight", {D, Hk});
  t(l.o, Types::weight, "attn.o.weight", {Hq, D});
  t(l.gate, Types::weight, "ffn.gate.weight", {D, F});
  t(l.up, Types::weight, "ffn.up.weight", {D, F});
  t(l.down, Types::weight, "ffn.down.weight", {F, D});
  // A failed bind can leave gate or up null, so this test has to come before their types are read.
  if (!b.ok) return 4;
  // The load packs the two matrices into gate_up, and one tensor can hold a single type.
  if (l.gate->type != l.up->type) return load_error("granite: ffn gate/up dtype mismatch at dec layer %d", i);
  return 0;
}

}  // namespace

// The caller keeps the context alive as long as the handles are used, since w stores plain
// pointers into it. On failure w may be partly filled.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  const int64_t E = hp.enc_hidden, O = hp.enc_output_dim, Hp = hp.prj_hidden, D = hp.dec_hidden;
  b.bind(w.input_linear_w, Types::weight, "enc.input_linear.weight", {hp.enc_input_dim, E});
  b.bind(w.input_linear_b, Types::f32, "enc.input_linear.bias", {E});
  b.bind(w.ctc_proj_w, Types::weight, "enc.ctc_proj.weight", {E, O});
  b.bind(w.ctc_proj_b, Types::f32, "enc.ctc_proj.bias", {O});
  // The way back from the CTC classes to the encoder width, so its extents mirror those of
  // ctc_proj.
  b.bind(w.ctc_bypass_w, Types::weight, "enc.ctc_bypass.weight", {O, E});
  b.bind(w.ctc_bypass_b, Types::f32, "enc.ctc_bypass.bias", {E});
  // The vector gets its final size before references to its elements are handed out, and assign
  // resets handles from an earlier bind to null.
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), {});
  const EncoderDims dims = encoder_dims(hp);
  for (int i = 0; i < hp.enc_n_layers; ++i) bind_encoder_layer(b, i, dims, '.', w.enc[static_cast<size_t>(i)]);
  b.bind(w.proj_query, Types::weight, "proj.query", {Hp, kQueryRows, 1});
  b.bind(w.proj_linear_w, Types::weight, "proj.linear.weight", {Hp, D});
  b.bind(w.proj_linear_b, Types::f32, "proj.linear.bias", {D});
  b.bind(w.qformer_norm_w, Types::f32, "proj.qformer.final_norm.weight", {Hp});
  b.bind(w.qformer_norm_b, Types::f32, "proj.qformer.final_norm.bias", {Hp});
  w.qformer.assign(static_cast<size_t>(hp.prj_n_layers), {});
  for (int i = 0; i < hp.prj_n_layers; ++i) bind_qformer_layer(b, i, hp, w.qformer[static_cast<size_t>(i)]);
  b.bind(w.token_embd, Types::weight, "dec.token_embd.weight", {D, hp.vocab_size});
  // Covers the encoder and projector binds above, whose helpers return nothing.
  if (!b.ok) return 4;
  w.dec.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = bind_decoder_layer(b, i, hp, w.dec[static_cast<size_t>(i)])) return s;
  }
  b.bind(w.output_norm, Types::f32, "dec.output_norm.weight", {D});
  // With a tied head the slot is left as it was, null in a fresh Weights. The embedding has the
  // same {D, vocab} shape, so it can serve as the head.
  if (!hp.tie_word_embeddings) b.bind(w.output, Types::weight, "dec.output.weight", {D, hp.vocab_size});
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::granite
