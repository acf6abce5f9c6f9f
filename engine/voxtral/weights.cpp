/*
 * Binds the Voxtral tensors by name into a catalogue and looks up the ids of the tokens that frame
 * its prompt. Binding goes through one TensorBinder whose ok flag carries a failure forward, so
 * the code tests it after each group rather than after each tensor. Block vectors are sized from
 * the hyper-parameters just before their tensors are bound. Shapes are written in ggml order,
 * innermost dimension first, so a projection reads {inputs, outputs}.
 */
#include "voxtral/weights.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"
#include "text/tokenizer.h"

namespace transcribe::voxtral {
namespace {

using Types = TensorTypes;
constexpr const char* kTag = "voxtral";

int bind_decoder_block(TensorBinder& b, int32_t i, const HParams& hp, DecoderBlock& l) {
  const int64_t h = hp.dec_hidden, q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  // The query width comes from heads times head size and need not equal the hidden width, hence
  // {h, q} going in and {q, h} coming out. Keys and values use the smaller count of key/value
  // heads: 32 heads, 8 of them key/value, of size 128 give q = 4096 and g = 1024.
  const int64_t g = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, f = hp.dec_intermediate;
  char name[128];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn, Types::f32, "norm_attn.weight", {h});
  t(l.norm_ffn, Types::f32, "norm_ffn.weight", {h});
  t(l.q, Types::weight, "attn.q.weight", {h, q});
  t(l.k, Types::weight, "attn.k.weight", {h, g});
  t(l.v, Types::weight, "attn.v.weight", {h, g});
  t(l.o, Types::weight, "attn.o.weight", {q, h});
  t(l.gate, Types::weight, "ffn.gate.weight", {h, f});
  t(l.up, Types::weight, "ffn.up.weight", {h, f});
  t(l.down, Types::weight, "ffn.down.weight", {f, h});
  // This test must come before the comparison below, which dereferences gate and up; a failed bind
  // may have left them null.
  if (!b.ok) return 4;
  // The load packs gate and up into the single gate_up tensor, and one ggml tensor has one element
  // type.
  if (l.gate->type != l.up->type) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
        static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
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
  b.bind(t.ln_post_w, Types::f32, "enc.ln_post.weight", {d});
  b.bind(t.ln_post_b, Types::f32, "enc.ln_post.bias", {d});
  if (!b.ok) return 4;
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  for (int32_t i = 0; i < hp.enc_n_layers && b.ok; ++i) {
    whisper::bind_encoder_block(b, i, d, hp.enc_ffn_dim, t.enc_blocks[static_cast<size_t>(i)]);
  }
  b.bind(t.proj1_w, Types::weight, "proj.linear_1.weight", {hp.proj_input_dim, h});
  b.bind(t.proj2_w, Types::weight, "proj.linear_2.weight", {h, h});
  b.bind(t.token_embd, Types::weight, "dec.token_embd.weight", {h, hp.vocab_size});
  // The output head is a tensor of its own with the embedding's shape, not the embedding reused.
  b.bind(t.output, Types::weight, "dec.output.weight", {h, hp.vocab_size});
  if (!b.ok) return 4;
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    if (int s = bind_decoder_block(b, i, hp, t.dec_blocks[static_cast<size_t>(i)])) return s;
  }
  b.bind(t.output_norm, Types::f32, "dec.output_norm.weight", {h});
  return b.ok ? 0 : 4;
}

int resolve_control_tokens(const Tokenizer& tokenizer, ControlTokens& out) {
  const struct {
    const char* piece;
    int32_t* id;
  } pieces[] = {{"[INST]", &out.inst},
                {"[BEGIN_AUDIO]", &out.begin_audio},
                {"[/INST]", &out.inst_end},
                {"[TRANSCRIBE]", &out.transcribe}};
  for (const auto& p : pieces) {
    *p.id = tokenizer.find_token(p.piece);
    // A negative id means the piece is absent. Ids found before the failure stay in out, so its
    // contents count only when 0 is returned.
    if (*p.id < 0) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral: control token \"%s\" not in tokenizer", p.piece);
      return 4;
    }
  }
  out.bos = tokenizer.bos_token_id;
  out.eos = tokenizer.eos_token_id;
  if (out.bos < 0 || out.eos < 0) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral: tokenizer missing bos/eos id");
    return 4;
  }
  return 0;
}

}  // namespace transcribe::voxtral
