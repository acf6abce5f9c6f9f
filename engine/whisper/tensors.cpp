/*
 * Fills the tensor catalogue by looking up each weight under its name and checking its type and
 * shape against the hyperparameters. bind_tensors walks the front end, the encoder, its blocks,
 * the decoder's shared tensors and then the decoder blocks, and stops at the first refusal.
 * Encoder blocks go through a TensorBinder that remembers failure in its ok flag, while the other
 * tensors go through bind_one, whose result feeds an && chain. The slots are plain pointers that
 * own nothing, so the metadata context has to outlive the catalogue.
 */
#include "whisper/tensors.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/tensors.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kTag = "whisper";

using Set = TensorTypes;

// Binds one tensor; false once a check fails (it has logged why).
bool bind_one(ggml_context* meta, ggml_tensor*& slot, const char* name, Set set, std::initializer_list<int64_t> shape) {
  // A refused tensor comes back as nullptr, so the slot itself serves as the result of the check.
  slot = check_tensor(meta, name, set, shape, kTag);
  return slot != nullptr;
}

// The format must contain one %d, which takes the block index: index 3 turns
// "dec.blocks.%d.ffn.fc1.bias" into "dec.blocks.3.ffn.fc1.bias".
bool bind_block(ggml_context* meta, ggml_tensor*& slot, const char* format, int index, Set set,
                std::initializer_list<int64_t> shape) {
  char name[128];
  std::snprintf(name, sizeof name, format, index);
  return bind_one(meta, slot, name, set, shape);
}

}  // namespace

void bind_encoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t f, EncoderBlock& l) {
  char name[128];
  // Adds the block prefix to the suffix and hands the tensor to the binder; nothing is returned,
  // so a refusal shows up in b.ok alone.
  auto t = [&](ggml_tensor*& slot, Set types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_attn_w, Set::f32, "norm_attn.weight", {d});
  t(l.norm_attn_b, Set::f32, "norm_attn.bias", {d});
  t(l.q_w, Set::weight, "attn.q.weight", {d, d});
  t(l.q_b, Set::f32, "attn.q.bias", {d});
  // The key projection has a weight and no bias, unlike query, value and output; the decoder's two
  // attentions are laid out the same way.
  t(l.k_w, Set::weight, "attn.k.weight", {d, d});
  t(l.v_w, Set::weight, "attn.v.weight", {d, d});
  t(l.v_b, Set::f32, "attn.v.bias", {d});
  t(l.out_w, Set::weight, "attn.out.weight", {d, d});
  t(l.out_b, Set::f32, "attn.out.bias", {d});
  t(l.norm_ffn_w, Set::f32, "norm_ffn.weight", {d});
  t(l.norm_ffn_b, Set::f32, "norm_ffn.bias", {d});
  // Shapes are in ggml order, input width first: fc1 widens d to f and has f biases, fc2 brings f
  // back to d.
  t(l.fc1_w, Set::weight, "ffn.fc1.weight", {d, f});
  t(l.fc1_b, Set::f32, "ffn.fc1.bias", {f});
  t(l.fc2_w, Set::weight, "ffn.fc2.weight", {f, d});
  t(l.fc2_b, Set::f32, "ffn.fc2.bias", {d});
}

int bind_tensors(ggml_context* meta, const WhisperHParams& hp, WhisperTensors& t) {
  if (meta == nullptr) return 1;
  const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, M = hp.num_mel_bins;
  const int64_t S = hp.max_source_positions, P = hp.max_target_positions, V = hp.vocab_size, N = hp.fe_n_fft;
  // Sized before any binding, so the references taken into these vectors stay valid, and fresh
  // blocks replace pointers left from an earlier bind.
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  const Set f32 = Set::f32, conv = Set::conv, w = Set::weight;
  // && stops at the first tensor refused, so the slots after it keep whatever they held. The
  // filterbank has one column for each non-negative frequency bin: an N of 400 gives 400 / 2 + 1 =
  // 201.
  bool ok = bind_one(meta, t.mel_filterbank, "frontend.mel_filterbank", f32, {N / 2 + 1, M}) &&
            bind_one(meta, t.window, "frontend.window", f32, {N}) &&
            bind_one(meta, t.conv0_w, "enc.conv.0.weight", conv, {3, M, D}) &&
            bind_one(meta, t.conv0_b, "enc.conv.0.bias", f32, {D}) &&
            bind_one(meta, t.conv1_w, "enc.conv.1.weight", conv, {3, D, D}) &&
            bind_one(meta, t.conv1_b, "enc.conv.1.bias", f32, {D}) &&
            bind_one(meta, t.enc_pos_emb, "enc.pos_emb.weight", f32, {D, S}) &&
            bind_one(meta, t.enc_final_norm_w, "enc.final_norm.weight", f32, {D}) &&
            bind_one(meta, t.enc_final_norm_b, "enc.final_norm.bias", f32, {D});
  TensorBinder binder{meta, kTag};
  for (int i = 0; ok && i < hp.enc_n_layers; ++i) {
    bind_encoder_block(binder, i, D, Fe, t.enc_blocks[static_cast<size_t>(i)]);
    // Carries the binder's flag into ok, which ends this loop and keeps the decoder tensors from
    // being looked up after a refusal.
    ok = binder.ok;
  }
  // Token embeddings accept the weight types, while positions and norms must be f32. No output
  // projection is bound beside the embedding.
  ok = ok && bind_one(meta, t.token_embd, "dec.token_embd.weight", w, {D, V}) &&
       bind_one(meta, t.dec_pos_emb, "dec.pos_emb.weight", f32, {D, P}) &&
       bind_one(meta, t.dec_final_norm_w, "dec.final_norm.weight", f32, {D}) &&
       bind_one(meta, t.dec_final_norm_b, "dec.final_norm.bias", f32, {D});
  for (int i = 0; ok && i < hp.dec_n_layers; ++i) {
    DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    // Self-attention, cross-attention over the encoder output and the feed-forward part, each with
    // its own norm. Cross-attention keys and values take D as input width too, so encoder and
    // decoder must be equally wide.
    ok = bind_block(meta, b.norm_self_w, "dec.blocks.%d.norm_self.weight", i, f32, {D}) &&
         bind_block(meta, b.norm_self_b, "dec.blocks.%d.norm_self.bias", i, f32, {D}) &&
         bind_block(meta, b.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, w, {D, D}) &&
         bind_block(meta, b.self_q_b, "dec.blocks.%d.self_attn.q.bias", i, f32, {D}) &&
         bind_block(meta, b.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, w, {D, D}) &&
         bind_block(meta, b.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, w, {D, D}) &&
         bind_block(meta, b.self_v_b, "dec.blocks.%d.self_attn.v.bias", i, f32, {D}) &&
         bind_block(meta, b.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, w, {D, D}) &&
         bind_block(meta, b.self_out_b, "dec.blocks.%d.self_attn.out.bias", i, f32, {D}) &&
         bind_block(meta, b.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, f32, {D}) &&
         bind_block(meta, b.norm_cross_b, "dec.blocks.%d.norm_cross.bias", i, f32, {D}) &&
         bind_block(meta, b.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, w, {D, D}) &&
         bind_block(meta, b.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", i, f32, {D}) &&
         bind_block(meta, b.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, w, {D, D}) &&
         bind_block(meta, b.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, w, {D, D}) &&
         bind_block(meta, b.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", i, f32, {D}) &&
         bind_block(meta, b.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, w, {D, D}) &&
         bind_block(meta, b.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", i, f32, {D}) &&
         bind_block(meta, b.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, f32, {D}) &&
         bind_block(meta, b.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", i, f32, {D}) &&
         bind_block(meta, b.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, w, {D, Fd}) &&
         bind_block(meta, b.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, f32, {Fd}) &&
         bind_block(meta, b.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, w, {Fd, D}) &&
         bind_block(meta, b.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, f32, {D});
  }
  return ok ? 0 : 4;
}

}  // namespace transcribe::whisper
