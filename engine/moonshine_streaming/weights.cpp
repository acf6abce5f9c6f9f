/*
 * Connects the model's named tensors to the fields the graphs use, deriving each expected shape
 * from the hyperparameters: first the embedder and encoder, then the adapter, then the decoder.
 * The block lists are sized here, and the binder's `ok` flag carries failure through to the
 * returned status.
 */
#include "moonshine_streaming/weights.h"

#include "runtime/tensors.h"

namespace transcribe::moonshine_streaming {

int bind_tensors(ggml_context* meta, const MoonshineStreamingHParams& hp, MoonshineStreamingTensors& t) {
  if (meta == nullptr) return 1;
  using Types = TensorTypes;
  TensorBinder b{meta, "moonshine_streaming"};
  // The attention width is computed separately because heads times head size need not equal the
  // model width.
  const int64_t d = hp.enc_d_model, a = int64_t{hp.enc_n_heads} * hp.enc_head_dim, dd = hp.dec_d_model;
  b.bind(t.comp_log_k, Types::f32, "enc.embedder.comp.log_k", {1});
  b.bind(t.linear_w, Types::weight, "enc.embedder.linear.weight", {hp.frame_len, d});
  // Shapes follow ggml's order, innermost dimension first: kernel 5, d channels in, 2d out. The
  // second convolution returns to d.
  b.bind(t.conv1_w, Types::conv, "enc.embedder.conv1.weight", {5, d, 2 * d});
  b.bind(t.conv1_b, Types::f32, "enc.embedder.conv1.bias", {2 * d});
  b.bind(t.conv2_w, Types::conv, "enc.embedder.conv2.weight", {5, 2 * d, d});
  b.bind(t.conv2_b, Types::f32, "enc.embedder.conv2.bias", {d});
  b.bind(t.enc_final_norm_w, Types::f32, "enc.final_norm.weight", {d});
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  // Stops at the first block that fails to bind.
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    moonshine::bind_encoder_block(b, i, d, a, hp.enc_ffn_dim, t.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(t.adapter_pos_emb_w, Types::weight, "adapter.pos_emb.weight", {d, hp.max_position_embeddings});
  // Without a projection this field is left unbound.
  if (hp.adapter_has_proj) b.bind(t.adapter_proj_w, Types::weight, "adapter.proj.weight", {d, dd});
  b.bind(t.token_embd_w, Types::weight, "dec.token_embd.weight", {dd, hp.vocab_size});
  b.bind(t.dec_final_norm_w, Types::f32, "dec.final_norm.weight", {dd});
  b.bind(t.lm_head_w, Types::weight, "dec.lm_head.weight", {dd, hp.vocab_size});
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers && b.ok; ++i) {
    moonshine::bind_decoder_block(b, i, dd, hp.dec_ffn_dim, t.dec_blocks[static_cast<size_t>(i)]);
  }
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::moonshine_streaming
