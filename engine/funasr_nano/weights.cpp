/*
 * Fills a Weights record with pointers to the tensors that a ggml context holds, finding each by
 * name and checking it against the shape that the hyper-parameters imply. bind_tensors goes
 * through the encoder, the adaptor, the token embedding and the decoder in that order, sizes each
 * vector of layers just before filling it, and stops at the first group that fails. One
 * TensorBinder runs through most of this, and its ok flag is read after a run of bind calls rather
 * than after each one.
 */
#include "funasr_nano/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"
#include "sensevoice/weights.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kTag = "funasr_nano";
using Types = TensorTypes;

// Formats each layer's prefix from a pattern with one %d, so i = 3 turns "enc.encoders.%d" into
// "enc.encoders.3". Input and output widths are both d_model, so a layer that changes the width
// can't go through here. A count of 0 leaves the vector empty and succeeds; a negative one must
// not reach the cast, which would make it a huge size.
bool bind_stack(ggml_context* meta, const char* format, int count, const HParams& hp,
                std::vector<SanmLayerWeights>& layers) {
  layers.assign(static_cast<size_t>(count), SanmLayerWeights{});
  for (int i = 0; i < count; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, format, i);
    if (!sensevoice::bind_sanm_layer(meta, kTag, prefix, hp.d_model, hp.d_model, hp.d_ff, hp.kernel_size,
                                     layers[static_cast<size_t>(i)])) {
      return false;
    }
  }
  return true;
}

// Shapes are in ggml order, input width first: fc1 {l, f} widens l to f, fc2 {f, l} brings it
// back, and each bias has its layer's output width.
void bind_adaptor_block(TensorBinder& b, int32_t i, int64_t l, int64_t f, AdaptorBlock& a) {
  char name[128];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "adaptor.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(a.norm_attn_w, Types::f32, "norm_attn.weight", {l});
  t(a.norm_attn_b, Types::f32, "norm_attn.bias", {l});
  t(a.q_w, Types::weight, "attn.q.weight", {l, l});
  t(a.q_b, Types::f32, "attn.q.bias", {l});
  t(a.k_w, Types::weight, "attn.k.weight", {l, l});
  t(a.k_b, Types::f32, "attn.k.bias", {l});
  t(a.v_w, Types::weight, "attn.v.weight", {l, l});
  t(a.v_b, Types::f32, "attn.v.bias", {l});
  t(a.out_w, Types::weight, "attn.out.weight", {l, l});
  t(a.out_b, Types::f32, "attn.out.bias", {l});
  t(a.norm_ffn_w, Types::f32, "norm_ffn.weight", {l});
  t(a.norm_ffn_b, Types::f32, "norm_ffn.bias", {l});
  t(a.fc1_w, Types::weight, "ffn.fc1.weight", {l, f});
  t(a.fc1_b, Types::f32, "ffn.fc1.bias", {f});
  t(a.fc2_w, Types::weight, "ffn.fc2.weight", {f, l});
  t(a.fc2_b, Types::f32, "ffn.fc2.bias", {l});
}

// Looked up by name: any type ggml can gather rows of and multiply by.
int bind_token_embedding(ggml_context* meta, const HParams& hp, Weights& w) {
  w.token_embd = ggml_get_tensor(meta, "dec.token_embd.weight");
  if (w.token_embd == nullptr) return load_error("funasr_nano: missing tensor \"dec.token_embd.weight\"");
  // The first axis is the hidden width and the second the vocabulary, so gathering row n gives the
  // vector of token n. Testing them here lets the log name the axis and both sizes.
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t want = axis == 0 ? hp.dec_hidden : hp.vocab_size;
    if (w.token_embd->ne[axis] != want) {
      return load_error("funasr_nano: dec.token_embd.weight ne[%d]=%lld, expected %lld", axis,
                        static_cast<long long>(w.token_embd->ne[axis]), static_cast<long long>(want));
    }
  }
  // The extents past the second and the type must suit a gather and a product as well.
  TensorBinder b{meta, kTag};
  b.bind(w.token_embd, Types::weight, "dec.token_embd.weight", {hp.dec_hidden, hp.vocab_size});
  return b.ok ? 0 : 4;
}

}  // namespace

int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  const int64_t d = hp.d_model;
  // The first layer takes d_input values and gives d_model, so it is bound apart and the stack
  // holds the rest: n_blocks = 50 leaves 49 layers, numbered 0 to 48.
  if (!sensevoice::bind_sanm_layer(meta, kTag, "enc.encoders0.0", hp.d_input, d, hp.d_ff, hp.kernel_size,
                                   w.first_layer) ||
      !bind_stack(meta, "enc.encoders.%d", hp.n_blocks - 1, hp, w.layers)) {
    return 4;
  }
  b.bind(w.after_norm_w, Types::f32, "enc.after_norm.weight", {d});
  b.bind(w.after_norm_b, Types::f32, "enc.after_norm.bias", {d});
  if (!b.ok || !bind_stack(meta, "enc.tp_encoders.%d", hp.tp_blocks, hp, w.tp_layers)) return 4;
  b.bind(w.tp_norm_w, Types::f32, "enc.tp_norm.weight", {d});
  b.bind(w.tp_norm_b, Types::f32, "enc.tp_norm.bias", {d});
  const int64_t e = hp.ad_encoder_dim, p = hp.ad_pre_ffn_dim, l = hp.ad_llm_dim;
  b.bind(w.linear1_w, Types::weight, "adaptor.linear1.weight", {e, p});
  b.bind(w.linear1_b, Types::f32, "adaptor.linear1.bias", {p});
  b.bind(w.linear2_w, Types::weight, "adaptor.linear2.weight", {p, l});
  b.bind(w.linear2_b, Types::f32, "adaptor.linear2.bias", {l});
  w.adaptor.assign(static_cast<size_t>(hp.ad_n_blocks), AdaptorBlock{});
  // A failed block ends the loop through b.ok, though the binds left in that block are still
  // called.
  for (int32_t i = 0; i < hp.ad_n_blocks && b.ok; ++i) {
    bind_adaptor_block(b, i, l, hp.ad_block_ffn_dim, w.adaptor[static_cast<size_t>(i)]);
  }
  if (!b.ok) return 4;
  if (int s = bind_token_embedding(meta, hp, w)) return s;
  // Widening to 64 bits before the product keeps it from overflowing int32. Query and key/value
  // widths come from their own head counts: 16 heads of 64 give q = 1024, while 8 key/value heads
  // give g = 512.
  const int64_t h = hp.dec_hidden, q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  const int64_t g = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = qwen3_asr::bind_decoder_block(b, "dec.layers", i, h, q, g, hp.dec_head_dim, hp.dec_intermediate,
                                              w.dec_layers[static_cast<size_t>(i)])) {
      return s;
    }
  }
  b.bind(w.output_norm, Types::f32, "dec.output_norm.weight", {h});
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::funasr_nano
