/*
 * Looks up each tensor of the model by name, checks its type and shape, and stores the pointer in
 * the weights record. Binder fixes the context and log tag for the top-level tensors and hands
 * whole layers to bind_sanm_layer. Checks are chained, so binding stops at the first refusal and
 * later slots keep their former value. The vocabulary size must be known beforehand because it
 * shapes the output head.
 */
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
  // A refused tensor leaves null in its slot, and the false return ends the chain of the caller.
  bool put(ggml_tensor*& slot, const std::string& name, TensorTypes types, std::initializer_list<int64_t> shape) const {
    slot = check_tensor(meta, name.c_str(), types, shape, kTag);
    return slot != nullptr;
  }

  // Only the input width is a parameter, since the first layer takes d_input and the stacked ones
  // take d_model.
  bool layer(SanmLayerWeights& l, const char* prefix, int64_t in, const SenseVoiceHParams& hp) const {
    return bind_sanm_layer(meta, kTag, prefix, in, hp.d_model, hp.d_ff, hp.kernel_size, l);
  }

  // The format must contain one %d: index 3 of "enc.encoders.%d" gives "enc.encoders.3". A count
  // of 0 succeeds with an empty stack; a negative one would turn into a huge size in the cast.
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

bool bind_sanm_layer(ggml_context* meta, const char* tag, const char* prefix, int64_t in, int64_t d, int64_t f,
                     int64_t k, SanmLayerWeights& l) {
  auto name = [&](const char* suffix) { return std::string(prefix) + "." + suffix; };
  auto put = [&](ggml_tensor*& slot, const char* suffix, TensorTypes types, std::initializer_list<int64_t> shape) {
    slot = check_tensor(meta, name(suffix).c_str(), types, shape, tag);
    return slot != nullptr;
  };
  using T = TensorTypes;
  // Shapes are in ggml order, innermost dimension first, so {in, 3 * d} maps in inputs to query,
  // key and value together. The first norm acts on the layer's input and has width in; the second
  // has width d.
  return put(l.norm1_w, "norm_attn.weight", T::f32, {in}) && put(l.norm1_b, "norm_attn.bias", T::f32, {in}) &&
         put(l.qkv_w, "attn.qkv.weight", T::weight, {in, 3 * d}) && put(l.qkv_b, "attn.qkv.bias", T::f32, {3 * d}) &&
         put(l.out_w, "attn.out.weight", T::weight, {d, d}) && put(l.out_b, "attn.out.bias", T::f32, {d}) &&
         put(l.fsmn_w, "attn.fsmn.weight", T::conv, {k, 1, d}) && put(l.norm2_w, "norm_ffn.weight", T::f32, {d}) &&
         put(l.norm2_b, "norm_ffn.bias", T::f32, {d}) && put(l.ff_w1, "ffn.fc1.weight", T::weight, {d, f}) &&
         put(l.ff_b1, "ffn.fc1.bias", T::f32, {f}) && put(l.ff_w2, "ffn.fc2.weight", T::weight, {f, d}) &&
         put(l.ff_b2, "ffn.fc2.bias", T::f32, {d});
}

int build_sensevoice_weights(ggml_context* meta, const SenseVoiceHParams& hp, SenseVoiceTensors& t) {
  if (meta == nullptr) return 1;
  // Without this the head would be checked against an empty dimension and blamed for a wrong call
  // order.
  if (hp.vocab_size <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
        hp.vocab_size);
    return 4;
  }
  const Binder b{meta};
  const int64_t in = hp.d_input, d = hp.d_model, v = hp.vocab_size;
  // The first layer is bound apart from its stack, hence n_blocks - 1: with 50 blocks the stack
  // runs from enc.encoders.0 to enc.encoders.48.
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

// Call it after a successful bind, as it copies the pointers unchecked. Each layer adds four, so 3
// layers in all give 1 + 3 * 4 = 13 entries; norms, biases, the memory kernels and the prompt
// table are left out.
std::vector<const ggml_tensor*> multiplied_weights(const SenseVoiceTensors& t) {
  std::vector<const ggml_tensor*> out = {t.ctc_w};
  auto add = [&](const SanmLayerWeights& l) { out.insert(out.end(), {l.qkv_w, l.out_w, l.ff_w1, l.ff_w2}); };
  add(t.first_layer);
  for (const SanmLayerWeights& l : t.layers) add(l);
  for (const SanmLayerWeights& l : t.tp_layers) add(l);
  return out;
}

}  // namespace transcribe::sensevoice
