#include "sensevoice/weights.h"

#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kTag = "sensevoice";

struct Binder {
  ggml_context* meta;

  bool f32(ggml_tensor*& slot, const std::string& name, std::initializer_list<int64_t> shape) const {
    return put(slot, name, TensorTypes::f32, shape);
  }
  bool conv(ggml_tensor*& slot, const std::string& name, std::initializer_list<int64_t> shape) const {
    return put(slot, name, TensorTypes::conv, shape);
  }
  bool weight(ggml_tensor*& slot, const std::string& name, std::initializer_list<int64_t> shape) const {
    return put(slot, name, TensorTypes::weight, shape);
  }
  bool put(ggml_tensor*& slot, const std::string& name, TensorTypes types, std::initializer_list<int64_t> shape) const {
    slot = check_tensor(meta, name.c_str(), types, shape, kTag);
    return slot != nullptr;
  }

  // The 13 tensors of one layer under `prefix`, in the catalogue's order.
  bool layer(SanmLayerWeights& l, const char* prefix, int64_t in, const SenseVoiceHParams& hp) const {
    const int64_t d = hp.d_model, f = hp.d_ff;
    auto name = [&](const char* suffix) { return std::string(prefix) + "." + suffix; };
    return f32(l.norm1_w, name("norm_attn.weight"), {in}) && f32(l.norm1_b, name("norm_attn.bias"), {in}) &&
           weight(l.qkv_w, name("attn.qkv.weight"), {in, 3 * d}) && f32(l.qkv_b, name("attn.qkv.bias"), {3 * d}) &&
           weight(l.out_w, name("attn.out.weight"), {d, d}) && f32(l.out_b, name("attn.out.bias"), {d}) &&
           conv(l.fsmn_w, name("attn.fsmn.weight"), {hp.kernel_size, 1, d}) &&
           f32(l.norm2_w, name("norm_ffn.weight"), {d}) && f32(l.norm2_b, name("norm_ffn.bias"), {d}) &&
           weight(l.ff_w1, name("ffn.fc1.weight"), {d, f}) && f32(l.ff_b1, name("ffn.fc1.bias"), {f}) &&
           weight(l.ff_w2, name("ffn.fc2.weight"), {f, d}) && f32(l.ff_b2, name("ffn.fc2.bias"), {d});
  }

  bool stack(std::vector<SanmLayerWeights>& layers, const char* format, int count, const SenseVoiceHParams& hp) const {
    layers.assign(static_cast<size_t>(count), SanmLayerWeights{});
    for (int i = 0; i < count; ++i) {
      char prefix[64];
      std::snprintf(prefix, sizeof prefix, format, i);
      if (!layer(layers[static_cast<size_t>(i)], prefix, hp.d_model, hp)) return false;
    }
    return true;
  }
};

}  // namespace

int build_sensevoice_weights(ggml_context* meta, const SenseVoiceHParams& hp, SenseVoiceTensors& t) {
  if (meta == nullptr) return 1;
  if (hp.vocab_size <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
        hp.vocab_size);
    return 4;
  }
  const Binder b{meta};
  const int64_t in = hp.d_input, d = hp.d_model, v = hp.vocab_size;
  const bool ok = b.f32(t.cmvn_shift, "frontend.cmvn.shift", {in}) && b.f32(t.cmvn_scale, "frontend.cmvn.scale", {in}) &&
                  b.f32(t.prompt_embed, "enc.embed.weight", {in, kPromptRows}) &&
                  b.layer(t.first_layer, "enc.encoders0.0", in, hp) &&
                  b.stack(t.layers, "enc.encoders.%d", hp.n_blocks - 1, hp) &&
                  b.f32(t.after_norm_w, "enc.after_norm.weight", {d}) &&
                  b.f32(t.after_norm_b, "enc.after_norm.bias", {d}) &&
                  b.stack(t.tp_layers, "enc.tp_encoders.%d", hp.tp_blocks, hp) &&
                  b.f32(t.tp_norm_w, "enc.tp_norm.weight", {d}) && b.f32(t.tp_norm_b, "enc.tp_norm.bias", {d}) &&
                  b.weight(t.ctc_w, "ctc.head.weight", {d, v}) && b.f32(t.ctc_b, "ctc.head.bias", {v});
  return ok ? 0 : 4;
}

std::vector<const ggml_tensor*> multiplied_weights(const SenseVoiceTensors& t) {
  std::vector<const ggml_tensor*> out = {t.ctc_w};
  auto add = [&](const SanmLayerWeights& l) { out.insert(out.end(), {l.qkv_w, l.out_w, l.ff_w1, l.ff_w2}); };
  add(t.first_layer);
  for (const SanmLayerWeights& l : t.layers) add(l);
  for (const SanmLayerWeights& l : t.tp_layers) add(l);
  return out;
}

}  // namespace transcribe::sensevoice
