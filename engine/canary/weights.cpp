/*
 * Looks up the Canary tensors by name in a ggml context and stores the pointers in CanaryTensors
 * after checking their shapes against the hyper-parameters. bind_tensors goes through the encoder,
 * the optional projection, the token embedding and the decoder, and gives up with status 4 once a
 * stage has failed. Most lookups go through one TensorBinder, whose ok flag carries a failure from
 * one stage to the next; the token embedding is checked by hand because it accepts other types.
 * multiplied_weights then reads the filled catalogue, so it belongs after a successful bind.
 */
#include "canary/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::canary {
namespace {

using Types = TensorTypes;

// Derives the sizes the shared Parakeet binders expect. Errors are not returned but left in b.ok,
// which the caller has to test.
void bind_encoder(TensorBinder& b, const CanaryHParams& hp, parakeet::ParakeetWeights& w) {
  const int64_t d = hp.enc.d_model, h = hp.enc.n_heads, f = hp.enc.d_ff, k = hp.enc.conv_kernel;
  // The mel bands left after subsampling: 128 bands with a factor of 8 give 16. The factor must
  // not be 0 here.
  const int64_t c = hp.enc.subsampling_channels, bands = hp.num_mels / hp.enc.subsampling_factor;
  parakeet::bind_stem(b, c, bands, d, w.stem);
  w.layers.assign(static_cast<size_t>(hp.enc.n_layers), parakeet::LayerTensors{});
  // Testing b.ok ends the loop at the first bad block; the remaining entries of w.layers then keep
  // null pointers.
  for (int32_t i = 0; i < hp.enc.n_layers && b.ok; ++i)
    parakeet::bind_biased_block(b, i, d, h, f, k, w.layers[static_cast<size_t>(i)]);
}

// Does without the TensorBinder, so it logs its own errors and returns a status instead of
// touching b.ok.
int bind_token_embedding(ggml_context* meta, const CanaryHParams& hp, CanaryTensors& t) {
  t.token_emb = ggml_get_tensor(meta, "dec.embed.token.weight");
  if (t.token_emb == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
    return 4;
  }
  const int64_t e = hp.dec.d_model, v = hp.dec.vocab_size;
  // ggml puts the row length first, so ne[0] is the embedding width and ne[1] the number of token
  // ids. The two outer dimensions must be 1, which rules out a larger tensor whose first two sizes
  // happen to match.
  if (t.token_emb->ne[0] != e || t.token_emb->ne[1] != v || t.token_emb->ne[2] != 1 || t.token_emb->ne[3] != 1) {
    log(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
        static_cast<long long>(t.token_emb->ne[0]), static_cast<long long>(t.token_emb->ne[1]),
        static_cast<long long>(e), static_cast<long long>(v));
    return 4;
  }
  // Rows are gathered by id, which every type that ggml can convert to F32 allows.
  if (ggml_get_type_traits(t.token_emb->type)->to_float == nullptr && t.token_emb->type != GGML_TYPE_F32) {
    log(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight has type %s, which cannot be read",
        ggml_type_name(t.token_emb->type));
    return 4;
  }
  return 0;
}

}  // namespace

int bind_tensors(ggml_context* meta, const CanaryHParams& hp, CanaryTensors& t) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, "canary"};
  bind_encoder(b, hp, t.encoder);
  const int64_t d = hp.enc.d_model, e = hp.dec.d_model, g = hp.dec.d_ff, p = hp.dec.max_position;
  const int64_t v = hp.dec.vocab_size;
  // Without the projection both pointers are left as they were, null in a fresh CanaryTensors, and
  // multiplied_weights relies on that null to skip it.
  if (hp.dec.encoder_decoder_proj) {
    b.bind(t.proj_w, Types::weight, "enc.proj.weight", {d, e});
    b.bind(t.proj_b, Types::f32, "enc.proj.bias", {e});
  }
  // The embedding check below knows nothing of b.ok, so an earlier failure has to return here
  // before that check can log a second error.
  if (!b.ok) return 4;
  if (int s = bind_token_embedding(meta, hp, t)) return s;
  b.bind(t.pos_enc, Types::f32, "dec.embed.pos_enc", {e, p});
  b.bind(t.emb_norm_w, Types::f32, "dec.embed.norm.weight", {e});
  b.bind(t.emb_norm_b, Types::f32, "dec.embed.norm.bias", {e});
  t.layers.assign(static_cast<size_t>(hp.dec.n_layers), DecoderLayerTensors{});
  char name[96];
  // One name buffer serves all layers. The longest suffix, "cross_attn.q.weight", has 19
  // characters, so even a ten-digit layer index needs only 41 of the 96 bytes with the terminator.
  for (int32_t i = 0; i < hp.dec.n_layers && b.ok; ++i) {
    DecoderLayerTensors& l = t.layers[static_cast<size_t>(i)];
    auto x = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, "dec.layer.%d.%s", i, suffix);
      b.bind(slot, types, name, shape);
    };
    x(l.norm1_w, Types::f32, "norm1.weight", {e});
    x(l.norm1_b, Types::f32, "norm1.bias", {e});
    x(l.self_q_w, Types::weight, "self_attn.q.weight", {e, e});
    x(l.self_q_b, Types::f32, "self_attn.q.bias", {e});
    x(l.self_k_w, Types::weight, "self_attn.k.weight", {e, e});
    x(l.self_k_b, Types::f32, "self_attn.k.bias", {e});
    x(l.self_v_w, Types::weight, "self_attn.v.weight", {e, e});
    x(l.self_v_b, Types::f32, "self_attn.v.bias", {e});
    x(l.self_o_w, Types::weight, "self_attn.o.weight", {e, e});
    x(l.self_o_b, Types::f32, "self_attn.o.bias", {e});
    x(l.norm2_w, Types::f32, "norm2.weight", {e});
    x(l.norm2_b, Types::f32, "norm2.bias", {e});
    x(l.cross_q_w, Types::weight, "cross_attn.q.weight", {e, e});
    x(l.cross_q_b, Types::f32, "cross_attn.q.bias", {e});
    x(l.cross_k_w, Types::weight, "cross_attn.k.weight", {e, e});
    x(l.cross_k_b, Types::f32, "cross_attn.k.bias", {e});
    x(l.cross_v_w, Types::weight, "cross_attn.v.weight", {e, e});
    x(l.cross_v_b, Types::f32, "cross_attn.v.bias", {e});
    x(l.cross_o_w, Types::weight, "cross_attn.o.weight", {e, e});
    x(l.cross_o_b, Types::f32, "cross_attn.o.bias", {e});
    x(l.norm3_w, Types::f32, "norm3.weight", {e});
    x(l.norm3_b, Types::f32, "norm3.bias", {e});
    // Shapes read input width, then output width: up takes e to g and down takes g back to e. Each
    // bias has the output width of its matrix.
    x(l.up_w, Types::weight, "ffn.up.weight", {e, g});
    x(l.up_b, Types::f32, "ffn.up.bias", {g});
    x(l.down_w, Types::weight, "ffn.down.weight", {g, e});
    x(l.down_b, Types::f32, "ffn.down.bias", {e});
  }
  b.bind(t.norm_w, Types::f32, "dec.norm.weight", {e});
  b.bind(t.norm_b, Types::f32, "dec.norm.bias", {e});
  b.bind(t.head_w, Types::weight, "dec.head.weight", {e, v});
  b.bind(t.head_b, Types::f32, "dec.head.bias", {v});
  return b.ok ? 0 : 4;
}

// Each encoder block adds 9 matrices and each decoder layer 10, so two of each with a projection
// give 3 + 18 + 20 = 41 entries. The token embedding is left out because its rows are gathered by
// id. The stem and head pointers are added without a null test.
std::vector<const ggml_tensor*> multiplied_weights(const CanaryTensors& t) {
  std::vector<const ggml_tensor*> out = {t.encoder.stem.out_w, t.head_w};
  if (t.proj_w != nullptr) out.push_back(t.proj_w);
  for (const parakeet::LayerTensors& l : t.encoder.layers) {
    out.insert(out.end(), {l.ff1_w1, l.ff1_w2, l.q_w, l.k_w, l.v_w, l.out_w, l.pos_w, l.ff2_w1, l.ff2_w2});
  }
  for (const DecoderLayerTensors& l : t.layers) {
    out.insert(out.end(), {l.self_q_w, l.self_k_w, l.self_v_w, l.self_o_w, l.cross_q_w, l.cross_k_w, l.cross_v_w,
                           l.cross_o_w, l.up_w, l.down_w});
  }
  return out;
}

}  // namespace transcribe::canary
