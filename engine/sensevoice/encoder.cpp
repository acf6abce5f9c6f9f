/*
 * Describes the encoder as a ggml graph without computing anything. The caller has to fill the
 * input tensors (features, prompt row indices, positions and, when present, the pad masks) before
 * running it, and then reads log_probs. Data flows from the prompt rows and features through a
 * separate first layer, two layer stacks each followed by a norm, and a linear head with
 * log-softmax. Intermediates are also collected in named, paired with their dump stages.
 */
#include "sensevoice/encoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/sanm.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::sensevoice {
namespace {

constexpr int kGraphNodes = 8192;
// One language row, two event and emotion rows and one text-normalisation row. The index tensors
// below must add up to this, as it sets the length of the positions and masks: 100 frames give 104
// positions.
constexpr int kPrompts = 4;

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceTensors& t, const SenseVoiceHParams& hp, int n_frames,
                                 int n_batch, bool padded) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames <= 0 || n_batch <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
        static_cast<void*>(ctx), n_frames, n_batch);
    return g;
  }
  const int64_t in = hp.d_input, d = hp.d_model, n = n_frames + kPrompts, b = n_batch;
  auto keep = [&](ggml_tensor* x, const char* name, const char* stage) {
    g.named.emplace_back(mark(x, name), stage);
    return x;
  };

  g.feats = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in, n_frames, b), "frontend.in");
  keep(g.feats, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
  // Otherwise both masks stay null and are passed to the layers that way, so a caller must test
  // them before filling them.
  if (padded && b > 1) {
    g.attn_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, 1, 1, b), "batch.attn_pad_mask");
    g.conv_pad_mask = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n, b), "batch.conv_pad_mask");
  }
  g.lid_idx = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  g.event_emo_idx = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  g.textnorm_idx = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  g.pe = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, n), "pe.in");

  ggml_tensor* lid = keep(ggml_get_rows(ctx, t.prompt_embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
  ggml_tensor* event_emo = keep(ggml_get_rows(ctx, t.prompt_embed, g.event_emo_idx), "enc.prefix.event_emo_emb",
                                "encoder.prefix.event_emo");
  ggml_tensor* textnorm =
      keep(ggml_get_rows(ctx, t.prompt_embed, g.textnorm_idx), "enc.prefix.textnorm_emb", "encoder.prefix.textnorm");
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);  // [I, 4]
  // The index tensors have no batch dimension, so all utterances of a batch share one language and
  // one text-normalisation choice. ggml_concat needs matching batch sizes, hence the repeat.
  if (b > 1) prefix = ggml_repeat_4d(ctx, prefix, in, kPrompts, b, 1);
  ggml_tensor* x = keep(ggml_concat(ctx, prefix, g.feats, 1), "enc.input.with_prefix", "encoder.input.with_prefix");
  // The factor is the root of d_model although the rows are still d_input wide; a d_model of 512
  // gives about 22.63. The positions are added unscaled and broadcast over the batch.
  x = keep(ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(d))), g.pe), "enc.embed.out",
           "encoder.embed.pos_added");

  SanmOptions o;
  o.n_heads = hp.n_heads;
  o.d_model = hp.d_model;
  o.fsmn_kernel = hp.kernel_size;
  o.attn_mask = g.attn_pad_mask;
  o.fsmn_mask = g.conv_pad_mask;
  x = keep(sanm_layer_first(ctx, x, t.first_layer, o), "enc.encoders0.0.out", "encoder.encoders0.0");

  // Layer 0, the middle one and the last of a stack are named for dumps.
  auto run_stack = [&](const std::vector<SanmLayerWeights>& layers, const char* format, const char* first_stage,
                       const char* mid_stage, const char* last_stage) {
    const int count = static_cast<int>(layers.size());
    for (int i = 0; i < count; ++i) {
      // x is captured by reference, so each stack continues from where the code before it stopped;
      // an empty stack leaves x unchanged.
      x = sanm_layer(ctx, x, layers[static_cast<size_t>(i)], o);
      // The order of the tests settles short stacks: a single layer counts as first, and with two
      // layers index 1 is last, not middle. With 49 layers, 0, 24 and 48 are kept.
      const char* stage = i == 0 ? first_stage : i == count - 1 ? last_stage : i == count / 2 ? mid_stage : nullptr;
      if (stage == nullptr) continue;
      char name[GGML_MAX_NAME];
      std::snprintf(name, sizeof name, format, i);
      keep(x, name, stage);
    }
  };
  run_stack(t.layers, "enc.encoders.%d.out", "encoder.encoders.0", "encoder.encoders.mid", "encoder.encoders.last");
  x = keep(layer_norm_eps12(ctx, x, t.after_norm_w, t.after_norm_b), "enc.after_norm.out", "encoder.after_norm");
  run_stack(t.tp_layers, "enc.tp_encoders.%d.out", "encoder.tp_encoders.0", "encoder.tp_encoders.mid",
            "encoder.tp_encoders.last");
  x = keep(layer_norm_eps12(ctx, x, t.tp_norm_w, t.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");

  ggml_tensor* logits = ggml_mul_mat(ctx, t.ctc_w, x);
  if (t.ctc_w->type == GGML_TYPE_F16) ggml_prec_set_acc(logits, GGML_PREC_F32);
  logits = keep(ggml_add(ctx, logits, t.ctc_b), "ctc.logits.raw", "ctc.logits.raw");
  g.log_probs = keep(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs", "ctc.log_probs");
  // Marking it as an output stops the graph allocator from reusing its memory, so the values can
  // still be read after the run.
  ggml_set_output(g.log_probs);

  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  // The tensor fields are already set at this point, so only a non-null graph tells the caller
  // that the build succeeded.
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

}  // namespace transcribe::sensevoice
