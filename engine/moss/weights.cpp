/*
 * Resolves named tensors in a ggml context into the handles of `Tensors`, checking them against
 * sizes derived from the hyperparameters. Binding runs from the encoder through the adaptor to the
 * decoder, with one `TensorBinder` passed along whose `ok` flag is tested after groups of binds.
 * The first failing group ends the work with 4, so a nonzero status can leave the catalogue partly
 * filled.
 */
#include "moss/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::moss {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "moss";

// Shapes are in ggml order, input width first, so wq is {h, q} and wo, which maps back, is {q, h}.
// With 16 heads, 4 key/value heads and a head size of 64, q is 1024 and g is 256.
int bind_decoder_block(TensorBinder& b, int32_t i, const HParams& hp, DecoderBlock& l) {
  const int64_t h = hp.dec_hidden, q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  const int64_t g = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, f = hp.dec_intermediate;
  char name[128];
  // Layer 3 with suffix "attn.q.weight" looks up "dec.blocks.3.attn.q.weight".
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.attn_norm, Types::f32, "norm_attn.weight", {h});
  t(l.ffn_norm, Types::f32, "norm_ffn.weight", {h});
  t(l.wq, Types::weight, "attn.q.weight", {h, q});
  t(l.wk, Types::weight, "attn.k.weight", {h, g});
  t(l.wv, Types::weight, "attn.v.weight", {h, g});
  t(l.wo, Types::weight, "attn.o.weight", {q, h});
  // One head's length, not q: the same scales serve every head.
  t(l.q_norm, Types::f32, "attn.q_norm.weight", {hp.dec_head_dim});
  t(l.k_norm, Types::f32, "attn.k_norm.weight", {hp.dec_head_dim});
  t(l.w_gate, Types::weight, "ffn.gate.weight", {h, f});
  t(l.w_up, Types::weight, "ffn.up.weight", {h, f});
  t(l.w_down, Types::weight, "ffn.down.weight", {f, h});
  // Must come before the type comparison, which dereferences both handles.
  if (!b.ok) return 4;
  // The packed weight holds both in one type.
  if (l.w_gate->type != l.w_up->type) {
    log(TRANSCRIBE_LOG_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", i);
    return 4;
  }
  return 0;
}

}  // namespace

int bind_tensors(ggml_context* meta, const HParams& hp, Tensors& t) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, kTag};
  const int64_t d = hp.enc_d_model, h = hp.dec_hidden;
  b.bind(t.conv0_w, Types::conv, "enc.conv.0.weight", {3, hp.num_mel_bins, d});
  b.bind(t.conv0_b, Types::f32, "enc.conv.0.bias", {d});
  b.bind(t.conv1_w, Types::conv, "enc.conv.1.weight", {3, d, d});
  b.bind(t.conv1_b, Types::f32, "enc.conv.1.bias", {d});
  b.bind(t.pos_emb, Types::f32, "enc.pos_emb.weight", {d, hp.max_source_positions});
  b.bind(t.final_norm_w, Types::f32, "enc.final_norm.weight", {d});
  b.bind(t.final_norm_b, Types::f32, "enc.final_norm.bias", {d});
  if (!b.ok) return 4;
  // Replaces earlier blocks, so a repeated bind starts from null handles.
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  // A failed block ends the loop; the check after the adaptor binds returns the error.
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    whisper::bind_encoder_block(b, i, d, hp.enc_ffn_dim, t.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(t.fc1_w, Types::weight, "adaptor.fc1.weight", {hp.adaptor_input_dim, h});
  b.bind(t.fc1_b, Types::f32, "adaptor.fc1.bias", {h});
  b.bind(t.fc2_w, Types::weight, "adaptor.fc2.weight", {h, h});
  b.bind(t.fc2_b, Types::f32, "adaptor.fc2.bias", {h});
  b.bind(t.norm_out_w, Types::f32, "adaptor.norm_out.weight", {h});
  b.bind(t.norm_out_b, Types::f32, "adaptor.norm_out.bias", {h});
  if (!b.ok) return 4;
  // Fetched without the binder, so its type is not checked here, just its presence and shape.
  t.token_embd = ggml_get_tensor(meta, "dec.token_embd.weight");
  if (t.token_embd == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moss: missing tensor \"dec.token_embd.weight\"");
    return 4;
  }
  // Rows are looked up by token and the head multiplies by it: a matrix, nothing of higher rank.
  if (t.token_embd->ne[0] != h || t.token_embd->ne[1] != hp.vocab_size || t.token_embd->ne[2] != 1 ||
      t.token_embd->ne[3] != 1) {
    log(TRANSCRIBE_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
        static_cast<long long>(t.token_embd->ne[0]), static_cast<long long>(t.token_embd->ne[1]),
        static_cast<long long>(h), static_cast<long long>(hp.vocab_size));
    return 4;
  }
  // Fresh blocks also reset `w_gate_up` to null, which stays so until the load packs the pair.
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = bind_decoder_block(b, i, hp, t.dec_blocks[static_cast<size_t>(i)])) return s;
  }
  b.bind(t.output_norm, Types::f32, "dec.output_norm.weight", {h});
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::moss
