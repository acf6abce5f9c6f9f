/*
 * Connects the tensors of a loaded ggml context to the slots of Weights, checking names, types and
 * shapes against the hyperparameters. bind_tensors goes through the encoder stem, encoder layers,
 * projector, token embedding, decoder layers and final tensors, sharing one TensorBinder whose
 * `ok` flag gathers failures. The flag is read after a group of binds, not after a single one.
 * Results are 0, 1 for a null context and 4 for a tensor that does not fit.
 */
#include "voxtral_realtime/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::voxtral_realtime {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "voxtral_realtime";

// A binder of one layer's tensors, named "<prefix>.<i>.<suffix>".
struct LayerBinder {
  // A reference, so that a failed bind shows in the `ok` of the caller's binder.
  TensorBinder& b;
  const char* prefix;
  int32_t i;
  void operator()(ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) const {
    char name[128];
    std::snprintf(name, sizeof name, "%s.%d.%s", prefix, i, suffix);
    b.bind(slot, types, name, shape);
  }
};

// Both types are read through the pointers, so callers must have seen `ok` true first. A mismatch
// is an error even when either type alone would be accepted.
int gate_up_types(const ggml_tensor* gate, const ggml_tensor* up, const char* which, int32_t i) {
  if (gate->type == up->type) return 0;
  log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", which, i);
  return 4;
}

int bind_encoder_layer(TensorBinder& b, int32_t i, const HParams& hp, EncoderLayer& l) {
  // Shapes are in ggml order, input size first: {d, hd} maps d values to hd. The braces widen the
  // head count to 64 bits before the product.
  const int64_t d = hp.enc_d_model, hd = int64_t{hp.enc_n_heads} * hp.enc_head_dim, f = hp.enc_ffn_dim;
  const LayerBinder t{b, "enc.blocks", i};
  t(l.norm_attn, Types::f32, "norm_attn.weight", {d});
  t(l.q, Types::weight, "attn.q.weight", {d, hd});
  t(l.q_bias, Types::f32, "attn.q.bias", {hd});
  // The key projection has no bias to bind, unlike query, value and output.
  t(l.k, Types::weight, "attn.k.weight", {d, hd});
  t(l.v, Types::weight, "attn.v.weight", {d, hd});
  t(l.v_bias, Types::f32, "attn.v.bias", {hd});
  t(l.out, Types::weight, "attn.out.weight", {hd, d});
  t(l.out_bias, Types::f32, "attn.out.bias", {d});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {d});
  t(l.gate, Types::weight, "ffn.gate.weight", {d, f});
  t(l.up, Types::weight, "ffn.up.weight", {d, f});
  t(l.down, Types::weight, "ffn.down.weight", {f, d});
  t(l.down_bias, Types::f32, "ffn.down.bias", {d});
  if (!b.ok) return 4;
  return gate_up_types(l.gate, l.up, "enc", i);
}

int bind_decoder_layer(TensorBinder& b, int32_t i, const HParams& hp, DecoderLayer& l) {
  const int64_t e = hp.dec_hidden, q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  // Keys and values have their own head count: with 32 heads, 8 key/value heads and a head size of
  // 128, q is 4096 and k is 1024.
  const int64_t k = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, f = hp.dec_intermediate, a = hp.ada_hidden;
  const LayerBinder t{b, "dec.blocks", i};
  t(l.norm_attn, Types::f32, "norm_attn.weight", {e});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {e});
  t(l.q, Types::weight, "attn.q.weight", {e, q});
  t(l.k, Types::weight, "attn.k.weight", {e, k});
  t(l.v, Types::weight, "attn.v.weight", {e, k});
  t(l.o, Types::weight, "attn.o.weight", {q, e});
  t(l.gate, Types::weight, "ffn.gate.weight", {e, f});
  t(l.up, Types::weight, "ffn.up.weight", {e, f});
  t(l.down, Types::weight, "ffn.down.weight", {f, e});
  // The two matrices form a bottleneck, from e down to ada_hidden and back to e.
  t(l.ada_1, Types::weight, "ada.linear_1.weight", {e, a});
  t(l.ada_2, Types::weight, "ada.linear_2.weight", {a, e});
  if (!b.ok) return 4;
  return gate_up_types(l.gate, l.up, "dec", i);
}

}  // namespace

int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  const int64_t d = hp.enc_d_model, e = hp.dec_hidden;
  b.bind(w.conv0_w, Types::conv, "enc.conv.0.weight", {3, hp.num_mel_bins, d});
  b.bind(w.conv0_b, Types::f32, "enc.conv.0.bias", {d});
  b.bind(w.conv1_w, Types::conv, "enc.conv.1.weight", {3, d, d});
  b.bind(w.conv1_b, Types::f32, "enc.conv.1.bias", {d});
  b.bind(w.enc_final_norm, Types::f32, "enc.final_norm.weight", {d});
  if (!b.ok) return 4;
  // assign replaces the whole list, so a repeated call starts from empty slots.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    if (int s = bind_encoder_layer(b, i, hp, w.enc_layers[static_cast<size_t>(i)])) return s;
  }
  b.bind(w.proj1_w, Types::weight, "proj.linear_1.weight", {hp.proj_input_dim, e});
  b.bind(w.proj2_w, Types::weight, "proj.linear_2.weight", {e, e});
  // One row of e values per vocabulary entry. No separate output matrix is bound in this function.
  b.bind(w.token_embd, Types::weight, "dec.token_embd.weight", {e, hp.vocab_size});
  if (!b.ok) return 4;
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = bind_decoder_layer(b, i, hp, w.dec_layers[static_cast<size_t>(i)])) return s;
  }
  b.bind(w.output_norm, Types::f32, "dec.output_norm.weight", {e});
  // Half as many frequencies as the time embedding has dimensions: 128 for 256.
  b.bind(w.time_inv_freq, Types::f32, "dec.time_embed.inv_freq", {hp.time_embed_dim / 2});
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::voxtral_realtime
