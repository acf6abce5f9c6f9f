/*
 * Connects the named tensors of a GGUF file to the fields of Weights, checking types and shapes
 * against the hyper-parameters. bind_tensors walks the encoder, the projector and the decoder with
 * one TensorBinder, whose ok flag gathers failures, so the outcome is read once at the end. Shapes
 * follow ggml's order, with the fastest-varying dimension first, so a matrix is listed as input
 * width, then output width.
 */
#include "granite_nar/weights.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/tensors.h"

namespace transcribe::granite_nar {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "granite_nar";

// The query and window positions may also be BF16 or F16.
constexpr ggml_type kTableTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

void bind_table(TensorBinder& b, ggml_tensor*& slot, const char* name, int64_t rows, int64_t cols) {
  // Needed because ok is overwritten below: without this return, a table that binds well would
  // erase an earlier failure.
  if (!b.ok) return;
  // The parameter rows is the length of one vector and cols the number of vectors. The trailing 1
  // makes the check cover a third dimension, so a stacked table does not pass.
  const int64_t ne[] = {rows, cols, 1};
  slot = check_tensor(b.meta, name, kTableTypes, 3, ne, 3, kTag);
  b.ok = slot != nullptr;
}

// Here hp is the projector's width, not the HParams struct, and m is the width inside the
// feed-forward part. The attention matrices are square, and each weight is bound together with a
// bias.
void bind_projector_layer(TensorBinder& b, int i, int64_t hp, int64_t m, ProjectorLayer& l) {
  char name[160];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    // The buffer is rewritten by every call, so the name holds only while bind runs. Block 2 with
    // the suffix "ffn_fc1.weight" gives "prj.blocks.2.ffn_fc1.weight".
    std::snprintf(name, sizeof name, "prj.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn_w, Types::f32, "norm_attn.weight", {hp});
  t(l.norm_attn_b, Types::f32, "norm_attn.bias", {hp});
  t(l.q_w, Types::weight, "cross_attn_q.weight", {hp, hp});
  t(l.q_b, Types::f32, "cross_attn_q.bias", {hp});
  t(l.k_w, Types::weight, "cross_attn_k.weight", {hp, hp});
  t(l.k_b, Types::f32, "cross_attn_k.bias", {hp});
  t(l.v_w, Types::weight, "cross_attn_v.weight", {hp, hp});
  t(l.v_b, Types::f32, "cross_attn_v.bias", {hp});
  t(l.o_w, Types::weight, "cross_attn_o.weight", {hp, hp});
  t(l.o_b, Types::f32, "cross_attn_o.bias", {hp});
  t(l.norm_ffn_w, Types::f32, "norm_ffn.weight", {hp});
  t(l.norm_ffn_b, Types::f32, "norm_ffn.bias", {hp});
  t(l.fc1_w, Types::weight, "ffn_fc1.weight", {hp, m});
  t(l.fc1_b, Types::f32, "ffn_fc1.bias", {m});
  t(l.fc2_w, Types::weight, "ffn_fc2.weight", {m, hp});
  t(l.fc2_b, Types::f32, "ffn_fc2.bias", {hp});
}

void bind_decoder_layer(TensorBinder& b, int i, const HParams& hp, DecoderLayer& l) {
  // Queries and keys can differ in width, since several query heads may share one key/value head:
  // 16 heads, 4 key/value heads and a head size of 128 give Hq = 2048 and Hk = 512. Widening to 64
  // bits before the product keeps it from overflowing.
  const int64_t D = hp.dec_hidden, Hq = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  const int64_t Hk = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, F = hp.dec_intermediate;
  char name[160];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn, Types::f32, "norm_attn.weight", {D});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {D});
  t(l.q, Types::weight, "attn.q.weight", {D, Hq});
  t(l.k, Types::weight, "attn.k.weight", {D, Hk});
  t(l.v, Types::weight, "attn.v.weight", {D, Hk});
  t(l.o, Types::weight, "attn.o.weight", {Hq, D});
  t(l.gate, Types::weight, "ffn.gate.weight", {D, F});
  t(l.up, Types::weight, "ffn.up.weight", {D, F});
  t(l.down, Types::weight, "ffn.down.weight", {F, D});
}

}  // namespace

int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  const int64_t E = hp.enc_hidden, O = hp.enc_output_dim, B = hp.bpe_output_dim, Hp = hp.prj_hidden;
  const int64_t Ce = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers, D = hp.dec_hidden;
  b.bind(w.input_linear_w, Types::weight, "enc.input_linear.weight", {hp.enc_input_dim, E});
  b.bind(w.input_linear_b, Types::f32, "enc.input_linear.bias", {E});
  b.bind(w.ctc_proj_w, Types::weight, "enc.ctc_proj.weight", {E, O});
  b.bind(w.ctc_proj_b, Types::f32, "enc.ctc_proj.bias", {O});
  // ctc_bypass has the reverse shape of ctc_proj and leads from the CTC width O back to the
  // encoder width E.
  b.bind(w.ctc_bypass_w, Types::weight, "enc.ctc_bypass.weight", {O, E});
  b.bind(w.ctc_bypass_b, Types::f32, "enc.ctc_bypass.bias", {E});
  // A width of 0 means the model has no BPE head; its tensors are then not looked up.
  if (B > 0) {
    b.bind(w.ctc_bpe_w, Types::weight, "enc.ctc_bpe.weight", {E, B});
    b.bind(w.ctc_bpe_b, Types::f32, "enc.ctc_bpe.bias", {B});
  }
  const int64_t F = E * hp.feedforward_mult, H = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  // The position table has an entry for each relative offset from -P to P, so a maximum of 512
  // gives 2 * 512 + 1 = 1025.
  const granite::EncoderDims dims{E, F, H, hp.enc_head_dim, 2 * int64_t{hp.enc_max_pos_emb} + 1,
                                  E * hp.conv_expansion, hp.conv_kernel_size};
  // The vector gets its full size before binding, so the elements do not move while their slots
  // are being filled.
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int i = 0; i < hp.enc_n_layers; ++i) granite::bind_encoder_layer(b, i, dims, '_', w.enc[static_cast<size_t>(i)]);
  w.layer_norm_w.assign(static_cast<size_t>(L), nullptr);
  w.layer_norm_b.assign(static_cast<size_t>(L), nullptr);
  char name[96];
  for (int i = 0; i < L; ++i) {
    std::snprintf(name, sizeof name, "prj.layer_norms.%d.weight", i);
    b.bind(w.layer_norm_w[static_cast<size_t>(i)], Types::f32, name, {Ce});
    std::snprintf(name, sizeof name, "prj.layer_norms.%d.bias", i);
    b.bind(w.layer_norm_b[static_cast<size_t>(i)], Types::f32, name, {Ce});
  }
  // The input is the L encoder layers side by side, each normalised by its own pair above: four
  // layers of width 1024 make 4096.
  b.bind(w.layer_projector_w, Types::weight, "prj.layer_projector.weight", {Ce * L, Hp});
  b.bind(w.layer_projector_b, Types::f32, "prj.layer_projector.bias", {Hp});
  b.bind(w.out_norm_w, Types::f32, "prj.out_norm.weight", {Hp});
  b.bind(w.out_norm_b, Types::f32, "prj.out_norm.bias", {Hp});
  b.bind(w.out_linear_w, Types::weight, "prj.out_linear.weight", {Hp, hp.prj_llm_dim});
  b.bind(w.out_linear_b, Types::f32, "prj.out_linear.bias", {hp.prj_llm_dim});
  // A block has one query per downsampled step but one window position per frame: a block of 15
  // frames at rate 5 needs 3 queries and 15 positions.
  bind_table(b, w.query, "prj.query", Hp, hp.prj_block_size / hp.prj_downsample_rate);
  bind_table(b, w.window_positions, "prj.window_positions", Hp, hp.prj_block_size);
  w.prj.assign(static_cast<size_t>(hp.prj_n_layers), {});
  for (int i = 0; i < hp.prj_n_layers; ++i) {
    bind_projector_layer(b, i, Hp, Hp * hp.prj_mlp_ratio, w.prj[static_cast<size_t>(i)]);
  }
  // No separate output matrix is bound for the decoder, because decoder_stack uses this table for
  // the output as well.
  b.bind(w.token_embd, Types::weight, "dec.token_embd.weight", {D, hp.vocab_size});
  w.dec.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_layer(b, i, hp, w.dec[static_cast<size_t>(i)]);
  b.bind(w.output_norm, Types::f32, "dec.output_norm.weight", {D});
  // 1 stands for a missing context, 4 for a tensor that failed to bind; after a failure, w may be
  // only partly filled.
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::granite_nar
