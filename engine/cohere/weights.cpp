/*
 * Looks up the model's tensors by name in a metadata context and stores a handle to each one,
 * checked for type and shape against the hyper-parameters. bind_tensors walks from the encoder
 * stem and blocks through the projection to the decoder's embeddings, blocks, final norm and head
 * bias, calling bind_decoder_block for each decoder layer. One binder is shared by the whole walk,
 * and its ok flag ends the loops and decides the status. The handles point into the metadata
 * context, so they are usable only while it lives.
 */
#include "cohere/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::cohere {
namespace {

using Types = TensorTypes;

void bind_decoder_block(TensorBinder& b, int32_t i, int64_t h, int64_t f, DecoderBlock& l) {
  char name[128];
  // Prefixes the suffix with the block index before binding: i = 3 and "norm_ff.bias" ask for
  // "dec.blocks.3.norm_ff.bias".
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_self_w, Types::f32, "norm_self.weight", {h});
  t(l.norm_self_b, Types::f32, "norm_self.bias", {h});
  const struct {
    ggml_tensor** w;
    ggml_tensor** b;
    const char* name;
  } projections[] = {
      {&l.self_q_w, &l.self_q_b, "self_attn.q"},     {&l.self_k_w, &l.self_k_b, "self_attn.k"},
      {&l.self_v_w, &l.self_v_b, "self_attn.v"},     {&l.self_out_w, &l.self_out_b, "self_attn.out"},
      {&l.cross_q_w, &l.cross_q_b, "cross_attn.q"},  {&l.cross_k_w, &l.cross_k_b, "cross_attn.k"},
      {&l.cross_v_w, &l.cross_v_b, "cross_attn.v"},  {&l.cross_out_w, &l.cross_out_b, "cross_attn.out"},
  };
  char suffix[64];
  for (size_t p = 0; p < 8; ++p) {
    // Row 4 is the first cross-attention projection, so its norm is bound between the two groups.
    // Keep the four self-attention rows first if the table changes.
    if (p == 4) {
      t(l.norm_cross_w, Types::f32, "norm_cross.weight", {h});
      t(l.norm_cross_b, Types::f32, "norm_cross.bias", {h});
    }
    std::snprintf(suffix, sizeof suffix, "%s.weight", projections[p].name);
    t(*projections[p].w, Types::weight, suffix, {h, h});
    std::snprintf(suffix, sizeof suffix, "%s.bias", projections[p].name);
    t(*projections[p].b, Types::f32, suffix, {h});
  }
  t(l.norm_ff_w, Types::f32, "norm_ff.weight", {h});
  t(l.norm_ff_b, Types::f32, "norm_ff.bias", {h});
  // ggml shapes start with the input width: {h, f} widens h to f, {f, h} brings it back, and each
  // bias has the output's length.
  t(l.ff_in_w, Types::weight, "ff.dense_in.weight", {h, f});
  t(l.ff_in_b, Types::f32, "ff.dense_in.bias", {f});
  t(l.ff_out_w, Types::weight, "ff.dense_out.weight", {f, h});
  t(l.ff_out_b, Types::f32, "ff.dense_out.bias", {h});
}

}  // namespace

int bind_tensors(ggml_context* meta, const CohereHParams& hp, CohereWeights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, "cohere"};
  const int64_t d = hp.enc_d_model, c = hp.subsampling_channels, hd = hp.dec_hidden;
  // Integer division gives the bands left after subsampling, for example 128 / 8 = 16. The factor
  // must not be zero.
  parakeet::bind_stem(b, c, hp.num_mels / hp.subsampling_factor, d, w.stem);
  // Sized before the loop, so each block binds straight into its final slot, and handles from an
  // earlier call are reset.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), parakeet::LayerTensors{});
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    parakeet::bind_biased_block(b, i, d, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                                w.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(w.proj_w, Types::weight, "enc_dec_proj.weight", {d, hd});
  b.bind(w.proj_b, Types::f32, "enc_dec_proj.bias", {hd});
  // Stops here so that an earlier failure is reported before the direct lookups below begin.
  if (!b.ok) return 4;
  // Fetched by hand so that a wrong row width gets its own message. The null check has to come
  // before ne is read.
  w.token_embd = ggml_get_tensor(meta, "dec.embed.token.weight");
  if (w.token_embd == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere: missing tensor \"dec.embed.token.weight\"");
    return 4;
  }
  if (w.token_embd->ne[0] != hd) {
    log(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
        static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(hd));
    return 4;
  }
  // The head multiplies by the embedding and the prompt looks rows up in it: one row per piece,
  // in a type the tensor library can do both with.
  b.bind(w.token_embd, Types::weight, "dec.embed.token.weight", {hd, hp.vocab_size});
  b.bind(w.pos_enc, Types::f32, "dec.embed.pos_enc", {hd, hp.max_seq_len});
  b.bind(w.embed_norm_w, Types::f32, "dec.embed.norm.weight", {hd});
  b.bind(w.embed_norm_b, Types::f32, "dec.embed.norm.bias", {hd});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
    bind_decoder_block(b, i, hd, hp.dec_inner, w.dec_blocks[static_cast<size_t>(i)]);
  }
  b.bind(w.final_norm_w, Types::f32, "dec.final_norm.weight", {hd});
  b.bind(w.final_norm_b, Types::f32, "dec.final_norm.bias", {hd});
  // The head has no weight of its own to bind, only one bias per vocabulary entry.
  b.bind(w.head_b, Types::f32, "head.bias", {hp.vocab_size});
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::cohere
