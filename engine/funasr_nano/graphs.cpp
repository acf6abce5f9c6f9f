/*
 * Describes the model's computations as ggml graphs; nothing is evaluated here. The encoder graph
 * takes feature frames and position values and ends in a normalised tensor, and the adaptor graph
 * passes its own input through two linear layers and attention blocks. Both expose their input
 * tensors for the caller to fill and list named intermediate tensors for dumps. The prefill and
 * step graphs are delegated to causal_lm and must be built with the same weights, hyperparameters
 * and cache layout, which is why both go through stack.
 */
#include "funasr_nano/graphs.h"

#include <cmath>
#include <cstdio>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/sanm.h"
#include "core/log.h"
#include "qwen3_asr/decoder.h"
#include "runtime/dump.h"
#include "whisper/layers.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kTag = "funasr_nano";
// A ggml graph has a fixed node capacity, so a model with many more layers needs larger numbers
// here.
constexpr int kEncoderNodes = 8192, kAdaptorNodes = 2048;

using whisper::linear;

}  // namespace

// On a bad argument or a failed graph allocation the error is logged and the partly filled struct
// is returned, so callers must check graph before use.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T_lfr) {
  EncoderGraph g;
  if (ctx == nullptr || T_lfr <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
        T_lfr);
    return g;
  }
  // Returns the tensor it records, so it can wrap an expression without changing the data flow.
  auto keep = [&](ggml_tensor* x, const char* name, const char* stage) {
    g.named.emplace_back(mark(x, name), stage);
    return x;
  };
  // ggml puts the fastest-varying dimension first, so each frame is d_input consecutive floats.
  // The position input has the same shape because the two are added element by element.
  g.feats = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T_lfr), "frontend.in");
  g.pe = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T_lfr), "pe.in");
  // Only the features are scaled, before the addition, so the position values keep their own size.
  // For d_model 512 the factor is about 22.6.
  ggml_tensor* x = keep(ggml_add(ctx, ggml_scale(ctx, g.feats, std::sqrt(static_cast<float>(hp.d_model))), g.pe),
                        "enc.embed.out", "encoder.embed.pos_added");
  SanmOptions o;
  o.n_heads = hp.n_heads;
  o.d_model = hp.d_model;
  o.fsmn_kernel = hp.kernel_size;
  o.flash_attn = true;
  // The first layer has its own builder and weights outside w.layers, so index 0 in the stack
  // below is the layer after it.
  x = keep(sanm_layer_first(ctx, x, w.first_layer, o), "enc.encoders0.0.out", "encoder.encoders0.0");
  // Layer 0, the middle one and the last of a stack are named for dumps.
  auto run_stack = [&](const std::vector<SanmLayerWeights>& layers, const char* format, int middle,
                       const char* first_stage, const char* mid_stage, const char* last_stage) {
    const int count = static_cast<int>(layers.size());
    for (int i = 0; i < count; ++i) {
      x = sanm_layer(ctx, x, layers[static_cast<size_t>(i)], o);
      // The first test wins, then the last, then the middle: a stack of one layer reports only its
      // first stage, and a stack of two never reports a middle.
      const char* stage = i == 0 ? first_stage : i == count - 1 ? last_stage : i == middle ? mid_stage : nullptr;
      if (stage == nullptr) continue;
      char name[GGML_MAX_NAME];
      std::snprintf(name, sizeof name, format, i);
      keep(x, name, stage);
    }
  };
  // With n_blocks 50 the middle index is 24.
  run_stack(w.layers, "enc.encoders.%d.out", (hp.n_blocks - 1) / 2, "encoder.encoders.0", "encoder.encoders.mid",
            "encoder.encoders.last");
  x = keep(layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out", "encoder.after_norm");
  run_stack(w.tp_layers, "enc.tp_encoders.%d.out", hp.tp_blocks / 2, "encoder.tp_encoders.0",
            "encoder.tp_encoders.mid", "encoder.tp_encoders.last");
  g.output = keep(layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");
  // Marks the tensor as a graph output, so the allocator does not reuse its memory for later
  // results.
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Walks back from the output and adds only what it depends on; a tensor that does not feed the
  // output would not be computed.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

// Handles errors as build_encoder_graph does. The graph has its own input tensor, so encoder
// results must be copied into it rather than linked.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T) {
  AdaptorGraph g;
  if (ctx == nullptr || T <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
    return g;
  }
  auto keep = [&](ggml_tensor* x, const char* name, const char* stage) {
    g.named.emplace_back(mark(x, name), stage);
    return x;
  };
  const float eps = hp.ad_layer_norm_eps;
  g.input = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, T), "adaptor.enc_in");
  ggml_tensor* h = keep(linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out", "adaptor.linear1");
  // The activation is applied after the first layer was recorded, so its dump shows the values
  // before ReLU.
  h = keep(linear(ctx, ggml_relu(ctx, h), w.linear2_w, w.linear2_b), "adaptor.linear2.out", "adaptor.linear2");
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const AdaptorBlock& b = w.adaptor[i];
    // Each half of a block normalises a copy and adds its result to the unnormalised h, so the
    // residual path runs unchanged through all blocks.
    ggml_tensor* a = layer_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor* q = whisper::split_heads(ctx, linear(ctx, a, b.q_w, b.q_b), hp.ad_n_heads);
    ggml_tensor* k = whisper::split_heads(ctx, linear(ctx, a, b.k_w, b.k_b), hp.ad_n_heads);
    ggml_tensor* v = whisper::split_heads(ctx, linear(ctx, a, b.v_w, b.v_b), hp.ad_n_heads);
    h = ggml_add(ctx, h, linear(ctx, attend(ctx, q, k, v, nullptr, true), b.out_w, b.out_b));
    ggml_tensor* f = layer_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
    h = ggml_add(ctx, h, linear(ctx, ggml_relu(ctx, linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b));
    // Only the first block is recorded, which keeps the dump list the same length for any depth
    // above zero.
    if (i == 0) keep(h, "adaptor.blocks.0.out", "adaptor.blocks.0");
  }
  // With one block this is the tensor already recorded above, so it appears twice in the list;
  // with none it is the output of the second linear layer.
  g.output = keep(h, "adaptor.out", "adaptor.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

// Gathers the decoder weights and settings in one place, so the prefill and step graphs that share
// a cache cannot disagree on head counts or rotary base.
causal_lm::Stack stack(const Weights& w, const HParams& hp) {
  return qwen3_asr::tied_stack(w.token_embd, w.output_norm, w.dec_layers,
                               causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                                  hp.max_position_embeddings, hp.rms_norm_eps, hp.rope_theta});
}

causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_prompt, int n_audio, int prefix,
                                            int suffix, bool flash, bool last_only) {
  causal_lm::PrefillGraph g = causal_lm::build_prompt_prefill(ctx, stack(w, hp), cache, T_prompt, n_audio, prefix,
                                                              suffix, flash, last_only, false, kTag);
  // Naming happens after the build, and each tensor is tested because ggml_set_name writes into
  // the tensor it is given and a prefill may lack some of them.
  if (g.enc_out != nullptr) ggml_set_name(g.enc_out, "dec.audio_in");
  if (g.audio_injected != nullptr) ggml_set_name(g.audio_injected, "dec.inputs_embeds.with_audio");
  if (g.logits != nullptr) ggml_set_name(g.logits, "dec.logits_raw.prefill");
  return g;
}

causal_lm::StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                      const causal_lm::KvCache& cache, int n_kv, bool flash) {
  return causal_lm::build_step(ctx, stack(w, hp), cache, n_kv, flash, kTag);
}

}  // namespace transcribe::funasr_nano
