/*
 * Points the Qwen3-ASR tensor handles at the entries of a weight context and finds the token ids
 * of the chat prompt. The catalogue is walked in the order the data flows: convolutions, encoder
 * blocks, projections, embedding, decoder blocks, final norm. One TensorBinder carries the outcome
 * in its ok flag, which is tested between stages and before code that reads a bound handle. The
 * handles are borrowed from the context and last no longer than it does.
 */
#include "qwen3_asr/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"
#include "text/tokenizer.h"

namespace transcribe::qwen3_asr {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "qwen3_asr";

// Has no result of its own: a failed bind shows in b.ok, which the caller's loop tests before the
// next block. Shapes are in ggml order, row length first, so fc1 with {d, f} maps width d to width
// f and its bias has f values.
void bind_encoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t f, EncoderBlock& l) {
  char name[128];
  // One buffer serves all the names: layer 3 with suffix "attn.q.weight" becomes
  // "enc.blocks.3.attn.q.weight".
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn_w, Types::f32, "norm_attn.weight", {d});
  t(l.norm_attn_b, Types::f32, "norm_attn.bias", {d});
  t(l.q_w, Types::weight, "attn.q.weight", {d, d});
  t(l.q_b, Types::f32, "attn.q.bias", {d});
  t(l.k_w, Types::weight, "attn.k.weight", {d, d});
  t(l.k_b, Types::f32, "attn.k.bias", {d});
  t(l.v_w, Types::weight, "attn.v.weight", {d, d});
  t(l.v_b, Types::f32, "attn.v.bias", {d});
  t(l.out_w, Types::weight, "attn.out.weight", {d, d});
  t(l.out_b, Types::f32, "attn.out.bias", {d});
  t(l.norm_ffn_w, Types::f32, "norm_ffn.weight", {d});
  t(l.norm_ffn_b, Types::f32, "norm_ffn.bias", {d});
  t(l.fc1_w, Types::weight, "ffn.fc1.weight", {d, f});
  t(l.fc1_b, Types::f32, "ffn.fc1.bias", {f});
  t(l.fc2_w, Types::weight, "ffn.fc2.weight", {f, d});
  t(l.fc2_b, Types::f32, "ffn.fc2.bias", {d});
}

}  // namespace

// q and g need not equal h, and g is smaller than q when several query heads share a key/value
// head. The query and key norms are hd wide because they act on one head at a time.
int bind_decoder_block(TensorBinder& b, const char* stack, int32_t i, int64_t h, int64_t q, int64_t g, int64_t hd,
                       int64_t f, DecoderBlock& l) {
  char name[128];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "%s.%d.%s", stack, i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn, Types::f32, "norm_attn.weight", {h});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {h});
  t(l.q, Types::weight, "attn.q.weight", {h, q});
  t(l.k, Types::weight, "attn.k.weight", {h, g});
  t(l.v, Types::weight, "attn.v.weight", {h, g});
  t(l.o, Types::weight, "attn.o.weight", {q, h});
  t(l.q_norm, Types::f32, "attn.q_norm.weight", {hd});
  t(l.k_norm, Types::f32, "attn.k_norm.weight", {hd});
  t(l.gate, Types::weight, "ffn.gate.weight", {h, f});
  t(l.up, Types::weight, "ffn.up.weight", {h, f});
  t(l.down, Types::weight, "ffn.down.weight", {f, h});
  // A failed bind may leave gate or up null, so this return has to come before their types are
  // read.
  if (!b.ok) return 4;
  // The load packs both into gate_up, and one ggml tensor has a single type.
  if (l.gate->type != l.up->type) {
    log(TRANSCRIBE_LOG_ERROR, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", b.tag, i,
        static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
    return 4;
  }
  return 0;
}

int bind_tensors(ggml_context* meta, const HParams& hp, Tensors& t) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  // The input width of conv_out is dh * f_post: the channels of the last convolution times what
  // conv3() leaves of the mel bins.
  const int64_t dh = hp.downsample_hidden, d = hp.enc_d_model, f_post = conv3(hp.num_mel_bins);
  b.bind(t.conv0_w, Types::conv, "enc.conv.0.weight", {3, 3, 1, dh});
  b.bind(t.conv0_b, Types::f32, "enc.conv.0.bias", {dh});
  b.bind(t.conv1_w, Types::conv, "enc.conv.1.weight", {3, 3, dh, dh});
  b.bind(t.conv1_b, Types::f32, "enc.conv.1.bias", {dh});
  b.bind(t.conv2_w, Types::conv, "enc.conv.2.weight", {3, 3, dh, dh});
  b.bind(t.conv2_b, Types::f32, "enc.conv.2.bias", {dh});
  b.bind(t.conv_out_w, Types::weight, "enc.conv_out.weight", {dh * f_post, d});
  // Sized in full before the loop, so the references handed to the block binder stay valid; a
  // repeated call starts again from null handles.
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    bind_encoder_block(b, i, d, hp.enc_ffn_dim, t.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(t.ln_post_w, Types::f32, "enc.ln_post.weight", {d});
  b.bind(t.ln_post_b, Types::f32, "enc.ln_post.bias", {d});
  b.bind(t.proj1_w, Types::weight, "enc.proj1.weight", {d, d});
  b.bind(t.proj1_b, Types::f32, "enc.proj1.bias", {d});
  b.bind(t.proj2_w, Types::weight, "enc.proj2.weight", {d, hp.output_dim});
  b.bind(t.proj2_b, Types::f32, "enc.proj2.bias", {hp.output_dim});
  if (!b.ok) return 4;
  // Fetched by hand ahead of its bind, so that a wrong size is logged with the axis, the size
  // found and the size expected.
  t.token_embd = ggml_get_tensor(meta, "dec.token_embd.weight");
  if (t.token_embd == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
    return 4;
  }
  // Axis 0 is the length of one embedding row, axis 1 the number of tokens.
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t want = axis == 0 ? hp.dec_hidden : hp.vocab_size;
    if (t.token_embd->ne[axis] != want) {
      log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[%d]=%lld, expected %lld", axis,
          static_cast<long long>(t.token_embd->ne[axis]), static_cast<long long>(want));
      return 4;
    }
  }
  // The head multiplies by the embedding and the prompt looks rows up in it: a type the tensor
  // library can do both with.
  b.bind(t.token_embd, Types::weight, "dec.token_embd.weight", {hp.dec_hidden, hp.vocab_size});
  if (!b.ok) return 4;
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    // The head count is widened before the multiplication: 16 heads of width 128 give q = 2048,
    // and 8 key/value heads give g = 1024.
    if (int s = bind_decoder_block(b, "dec.blocks", i, hp.dec_hidden, int64_t{hp.dec_n_heads} * hp.dec_head_dim,
                                   int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, hp.dec_head_dim, hp.dec_intermediate,
                                   t.dec_blocks[static_cast<size_t>(i)])) {
      return s;
    }
  }
  b.bind(t.output_norm, Types::f32, "dec.output_norm.weight", {hp.dec_hidden});
  return b.ok ? 0 : 4;
}

int resolve_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out) {
  const struct {
    const char* piece;
    // The bytes C4 8A are U+010A, the character that byte-level BPE vocabularies use for byte 0A.
    int32_t* id;
  } pieces[] = {{"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"\xC4\x8A", &out.newline},
                {"system", &out.system},         {"user", &out.user},         {"assistant", &out.assistant}};
  for (const auto& p : pieces) {
    *p.id = tokenizer.find_token(p.piece);
    // Ids found before the missing piece are already written, so out is complete only when the
    // result is 0.
    if (*p.id < 0) {
      log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: chat-template piece \"%s\" not in tokenizer", p.piece);
      return 4;
    }
  }
  return 0;
}

}  // namespace transcribe::qwen3_asr
