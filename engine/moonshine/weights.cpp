/*
 * Fills a Moonshine model's tensor handles by looking each one up by name and testing its type and
 * shape against sizes taken from the hparams, which must therefore be read first. bind_tensors
 * walks the convolution stem, the encoder blocks, the token embedding and the decoder blocks with
 * one TensorBinder, whose `ok` flag carries a failure from any layer to the final status. The
 * block functions wrap that binder in a LayerBinder, which supplies the layer's part of the name.
 */
#include "moonshine/weights.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/tensors.h"

namespace transcribe::moonshine {

using Types = TensorTypes;

void LayerBinder::operator()(ggml_tensor*& slot, TensorTypes types, const char* suffix,
                             std::initializer_list<int64_t> shape) const {
  char name[128];
  // Prefix "enc.blocks", layer 3 and suffix "attn.q.weight" give "enc.blocks.3.attn.q.weight".
  // snprintf cuts a name at 127 characters, and a cut name would look up another tensor.
  std::snprintf(name, sizeof name, "%s.%d.%s", prefix, layer, suffix);
  b.bind(slot, types, name, shape);
}

void bind_encoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t a, int64_t f, EncoderBlock& l) {
  const LayerBinder t{b, "enc.blocks", i};
  t(l.norm_attn_w, Types::f32, "norm_attn.weight", {d});
  // ggml lists the input width first, so {d, a} maps width d to a; the output weight below is {a,
  // d} and leads back to the residual's width.
  t(l.attn_q_w, Types::weight, "attn.q.weight", {d, a});
  t(l.attn_k_w, Types::weight, "attn.k.weight", {d, a});
  t(l.attn_v_w, Types::weight, "attn.v.weight", {d, a});
  t(l.attn_out_w, Types::weight, "attn.out.weight", {a, d});
  t(l.norm_ffn_w, Types::f32, "norm_ffn.weight", {d});
  t(l.ffn_fc1_w, Types::weight, "ffn.fc1.weight", {d, f});
  t(l.ffn_fc1_b, Types::f32, "ffn.fc1.bias", {f});
  t(l.ffn_fc2_w, Types::weight, "ffn.fc2.weight", {f, d});
  t(l.ffn_fc2_b, Types::f32, "ffn.fc2.bias", {d});
}

void bind_decoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t f, DecoderBlock& l) {
  const LayerBinder t{b, "dec.blocks", i};
  t(l.norm_self_w, Types::f32, "norm_self.weight", {d});
  t(l.self_q_w, Types::weight, "self_attn.q.weight", {d, d});
  t(l.self_k_w, Types::weight, "self_attn.k.weight", {d, d});
  t(l.self_v_w, Types::weight, "self_attn.v.weight", {d, d});
  t(l.self_out_w, Types::weight, "self_attn.out.weight", {d, d});
  t(l.norm_cross_w, Types::f32, "norm_cross.weight", {d});
  t(l.cross_q_w, Types::weight, "cross_attn.q.weight", {d, d});
  t(l.cross_k_w, Types::weight, "cross_attn.k.weight", {d, d});
  t(l.cross_v_w, Types::weight, "cross_attn.v.weight", {d, d});
  t(l.cross_out_w, Types::weight, "cross_attn.out.weight", {d, d});
  t(l.norm_ffn_w, Types::f32, "norm_ffn.weight", {d});
  // The first layer yields 2 * f values but the second takes f, so the graph has to merge the two
  // halves in between: with f = 1000, 2000 values become 1000.
  t(l.ffn_fc1_w, Types::weight, "ffn.fc1.weight", {d, 2 * f});
  t(l.ffn_fc1_b, Types::f32, "ffn.fc1.bias", {2 * f});
  t(l.ffn_fc2_w, Types::weight, "ffn.fc2.weight", {f, d});
  t(l.ffn_fc2_b, Types::f32, "ffn.fc2.bias", {d});
}

int bind_tensors(ggml_context* meta, const MoonshineHParams& hp, MoonshineTensors& t) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, "moonshine"};
  const int64_t d = hp.enc_d_model, dd = hp.dec_d_model;
  const std::vector<int32_t>& c = hp.conv_channels;
  const std::vector<int32_t>& k = hp.conv_kernel_sizes;
  // The stem's shapes take three entries of each list, which read_hparams requires.
  if (c.size() < 3 || k.size() < 3) return 1;
  // Kernels are {width, channels in, channels out}. The first stage reads raw samples, hence its
  // single input channel, and it has no bias.
  b.bind(t.conv0_w, Types::conv, "enc.conv.0.weight", {k[0], 1, c[0]});
  b.bind(t.conv1_w, Types::conv, "enc.conv.1.weight", {k[1], c[0], c[1]});
  b.bind(t.conv1_b, Types::f32, "enc.conv.1.bias", {c[1]});
  b.bind(t.conv2_w, Types::conv, "enc.conv.2.weight", {k[2], c[1], c[2]});
  b.bind(t.conv2_b, Types::f32, "enc.conv.2.bias", {c[2]});
  b.bind(t.groupnorm_w, Types::f32, "enc.conv.norm.weight", {d});
  b.bind(t.groupnorm_b, Types::f32, "enc.conv.norm.bias", {d});
  b.bind(t.enc_final_norm_w, Types::f32, "enc.final_norm.weight", {d});
  // The vector gets its full size before any handle is bound, and a repeated call starts again
  // from null handles. The layer count must not be negative, since the cast would make it huge.
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    bind_encoder_block(b, i, d, d, hp.enc_ffn_dim, t.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(t.token_embd_w, Types::weight, "dec.token_embd.weight", {dd, hp.vocab_size});
  b.bind(t.dec_final_norm_w, Types::f32, "dec.final_norm.weight", {dd});
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
    bind_decoder_block(b, i, dd, hp.dec_ffn_dim, t.dec_blocks[static_cast<size_t>(i)]);
  }
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::moonshine
