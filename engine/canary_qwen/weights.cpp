/*
 * Connects the tensors of a GGUF file to the Canary-Qwen weight structs and finds the ids of the
 * chat pieces. Binding goes from the encoder through the projection to the decoder, with expected
 * shapes derived from the hyperparameters, so a file whose tensors disagree with them fails to
 * load. Both functions return 0 on success.
 */
#include "canary_qwen/weights.h"

#include "core/log.h"
#include "runtime/tensors.h"
#include "text/tokenizer.h"

namespace transcribe::canary_qwen {

int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w) {
  if (meta == nullptr) return 1;
  using Types = TensorTypes;
  TensorBinder b{meta, "canary_qwen"};
  const int64_t d = hp.enc_d_model, o = hp.output_dim, e = hp.dec_hidden;
  // The third argument is the number of mel bins left after subsampling: 128 bins with a factor of
  // 8 leave 16.
  parakeet::bind_stem(b, hp.subsampling_channels, hp.num_mels / hp.subsampling_factor, d, w.encoder.stem);
  w.encoder.layers.assign(static_cast<size_t>(hp.enc_n_layers), parakeet::LayerTensors{});
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    parakeet::bind_biased_block(b, i, d, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel,
                                w.encoder.layers[static_cast<size_t>(i)]);
  }
  b.bind(w.proj_w, Types::weight, "enc.proj.weight", {d, o});
  b.bind(w.proj_b, Types::f32, "enc.proj.bias", {o});
  b.bind(w.token_embd, Types::weight, "dec.token_embd.weight", {e, hp.vocab_size});
  if (!b.ok) return 4;
  // Width of the key and value projections. With 2 key/value heads of 128 it is 256, which may be
  // narrower than e.
  const int64_t r = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
  w.layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = qwen3_asr::bind_decoder_block(b, "dec.blocks", i, e, e, r, hp.dec_head_dim, hp.dec_intermediate,
                                              w.layers[static_cast<size_t>(i)])) {
      return s;
    }
  }
  b.bind(w.output_norm, Types::f32, "dec.output_norm.weight", {e});
  return b.ok ? 0 : 4;
}

int lookup_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out) {
  const struct {
    const char* piece;
    int32_t* id;
  } pieces[] = {{"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"user", &out.user},
                {"assistant", &out.assistant}};
  for (const auto& p : pieces) {
    *p.id = tokenizer.find_token(p.piece);
    if (*p.id < 0) {
      log(TRANSCRIBE_LOG_ERROR, "canary_qwen: chat-template piece \"%s\" not in tokenizer", p.piece);
      return 4;
    }
  }
  return 0;
}

}  // namespace transcribe::canary_qwen
