#include "whisper/tensors.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/tensors.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kTag = "whisper";

using Set = TensorTypes;

// Binds one tensor; false once a check fails (it has logged why).
bool bind(ggml_context* meta, ggml_tensor*& slot, const char* name, Set set, std::initializer_list<int64_t> shape,
          const char* tag = kTag) {
  slot = check_tensor(meta, name, set, shape, tag);
  return slot != nullptr;
}

bool bind_block(ggml_context* meta, ggml_tensor*& slot, const char* format, int index, Set set,
                std::initializer_list<int64_t> shape, const char* tag = kTag) {
  char name[128];
  std::snprintf(name, sizeof name, format, index);
  return bind(meta, slot, name, set, shape, tag);
}

}  // namespace

bool bind_encoder_block(ggml_context* meta, int i, int64_t D, int64_t Fe, const char* tag, EncoderBlock& b) {
  const Set f32 = Set::f32, w = Set::weight;
  return bind_block(meta, b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, f32, {D}, tag) &&
         bind_block(meta, b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, f32, {D}, tag) &&
         bind_block(meta, b.q_w, "enc.blocks.%d.attn.q.weight", i, w, {D, D}, tag) &&
         bind_block(meta, b.q_b, "enc.blocks.%d.attn.q.bias", i, f32, {D}, tag) &&
         bind_block(meta, b.k_w, "enc.blocks.%d.attn.k.weight", i, w, {D, D}, tag) &&
         bind_block(meta, b.v_w, "enc.blocks.%d.attn.v.weight", i, w, {D, D}, tag) &&
         bind_block(meta, b.v_b, "enc.blocks.%d.attn.v.bias", i, f32, {D}, tag) &&
         bind_block(meta, b.out_w, "enc.blocks.%d.attn.out.weight", i, w, {D, D}, tag) &&
         bind_block(meta, b.out_b, "enc.blocks.%d.attn.out.bias", i, f32, {D}, tag) &&
         bind_block(meta, b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, f32, {D}, tag) &&
         bind_block(meta, b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", i, f32, {D}, tag) &&
         bind_block(meta, b.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, w, {D, Fe}, tag) &&
         bind_block(meta, b.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, f32, {Fe}, tag) &&
         bind_block(meta, b.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, w, {Fe, D}, tag) &&
         bind_block(meta, b.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, f32, {D}, tag);
}

int bind_tensors(ggml_context* meta, const WhisperHParams& hp, WhisperTensors& t) {
  if (meta == nullptr) return 1;
  const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, M = hp.num_mel_bins;
  const int64_t S = hp.max_source_positions, P = hp.max_target_positions, V = hp.vocab_size, N = hp.fe_n_fft;
  t.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  t.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  const Set f32 = Set::f32, conv = Set::conv, w = Set::weight;
  bool ok = bind(meta, t.mel_filterbank, "frontend.mel_filterbank", f32, {N / 2 + 1, M}) &&
            bind(meta, t.window, "frontend.window", f32, {N}) &&
            bind(meta, t.conv0_w, "enc.conv.0.weight", conv, {3, M, D}) &&
            bind(meta, t.conv0_b, "enc.conv.0.bias", f32, {D}) &&
            bind(meta, t.conv1_w, "enc.conv.1.weight", conv, {3, D, D}) &&
            bind(meta, t.conv1_b, "enc.conv.1.bias", f32, {D}) &&
            bind(meta, t.enc_pos_emb, "enc.pos_emb.weight", f32, {D, S}) &&
            bind(meta, t.enc_final_norm_w, "enc.final_norm.weight", f32, {D}) &&
            bind(meta, t.enc_final_norm_b, "enc.final_norm.bias", f32, {D});
  for (int i = 0; ok && i < hp.enc_n_layers; ++i) {
    ok = bind_encoder_block(meta, i, D, Fe, kTag, t.enc_blocks[static_cast<size_t>(i)]);
  }
  ok = ok && bind(meta, t.token_embd, "dec.token_embd.weight", w, {D, V}) &&
       bind(meta, t.dec_pos_emb, "dec.pos_emb.weight", f32, {D, P}) &&
       bind(meta, t.dec_final_norm_w, "dec.final_norm.weight", f32, {D}) &&
       bind(meta, t.dec_final_norm_b, "dec.final_norm.bias", f32, {D});
  for (int i = 0; ok && i < hp.dec_n_layers; ++i) {
    DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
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
