/*
 * Adapts the Granite decoder to the shared causal-LM builders. decoder_stack maps the family's
 * weights and hyperparameters onto the shared stack, which the four graph builders then take
 * together with a key-value cache. The single prefill checks its prompt layout first; the other
 * three forward their arguments as they come, adding only the log tag.
 */
#include "granite/decoder.h"

#include "core/log.h"

namespace transcribe::granite {
namespace {

constexpr const char* kTag = "granite";

}  // namespace

// Copies tensor pointers, not data, so the stack must not outlive the weights it was made from.
causal_lm::Stack decoder_stack(const Weights& w, const HParams& hp) {
  causal_lm::Stack s;
  s.token_embd = w.token_embd;
  s.output_norm = w.output_norm;
  // With tied embeddings the token table also serves as the output projection, and w.output is not
  // read.
  s.output = hp.tie_word_embeddings ? w.token_embd : w.output;
  for (const DecoderLayer& l : w.dec) {
    causal_lm::LayerWeights lw;
    lw.attn_norm = l.norm_attn;
    lw.ffn_norm = l.norm_ffn;
    lw.wq = l.q;
    lw.wk = l.k;
    lw.wv = l.v;
    lw.wo = l.o;
    lw.ffn_gate_up = l.gate_up;
    lw.ffn_down = l.down;
    s.layers.push_back(lw);
  }
  s.hp.n_head = hp.dec_n_heads;
  s.hp.n_head_kv = hp.dec_n_kv_heads;
  s.hp.head_dim = hp.dec_head_dim;
  s.hp.n_ctx_orig = hp.max_position_embeddings;
  s.hp.rms_eps = hp.rms_norm_eps;
  s.hp.rope_freq_base = hp.rope_theta;
  s.hp.attn_scale = hp.attention_multiplier;
  s.hp.residual_scale = hp.residual_multiplier;
  s.embedding_scale = hp.embedding_multiplier;
  // The stack holds the reciprocal: a logits_scaling of 8 becomes 0.125. Zero or a negative value
  // gives 1, which avoids a division by zero.
  s.logits_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
  return s;
}

causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const causal_lm::Stack& stack,
                                            const causal_lm::KvCache& cache, int T, int A, int prefix, int suffix,
                                            bool flash, bool last_only) {
  // A prompt needs at least one audio row, so a text-only prompt is refused here.
  if (ctx == nullptr || T <= 0 || A <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, A);
    return {};
  }
  // The three parts must fill the prompt exactly: 10 ids, 100 audio rows and 10 ids make a T of
  // 120. The sum is taken in 64 bits so that large lengths cannot overflow.
  if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + A + suffix != T) {
    log(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix, A, suffix,
        T);
    return {};
  }
  return causal_lm::build_prefill(ctx, stack, cache, T, A, prefix, suffix, flash, last_only, true, 0, 1, kTag);
}

causal_lm::StepGraph build_step_graph(ggml_context* ctx, const causal_lm::Stack& stack, const causal_lm::KvCache& cache,
                                      int n_kv, bool flash) {
  return causal_lm::build_step(ctx, stack, cache, n_kv, flash, kTag);
}

causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const causal_lm::Stack& stack,
                                                           const causal_lm::KvCache& cache, int T, int A_max, int B,
                                                           bool flash) {
  return causal_lm::build_prefill_batched(ctx, stack, cache, T, A_max, B, flash, kTag);
}

causal_lm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const causal_lm::Stack& stack,
                                                     const causal_lm::KvCache& cache, int n_kv, int B, bool flash) {
  return causal_lm::build_step_batched(ctx, stack, cache, n_kv, B, flash, kTag);
}

}  // namespace transcribe::granite
