/*
 * Builds the ggml graphs for Canary-Qwen by wrapping shared builders. The encoder graph comes from
 * the Parakeet code and is extended here with a linear projection to the decoder's input width.
 * The prefill and step graphs, single or batched, pass the same tied decoder stack and the
 * caller's cache to the causal_lm builders. Nothing is computed here; the caller gets graphs and
 * the tensors to fill or read.
 */
#include "canary_qwen/graphs.h"

#include "core/log.h"
#include "parakeet/encoder.h"
#include "qwen3_asr/decoder.h"
#include "runtime/dump.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kTag = "canary_qwen";

}  // namespace

// On failure the returned struct has a null graph, which is what callers must test. The graph
// field is assigned last, so a non-null graph means the other fields were set too.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const parakeet::ParakeetHParams& geometry, int n_mel_frames) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
        hp.subsampling_factor, hp.num_mels);
    return g;
  }
  parakeet::ParakeetEncoderGraph p = parakeet::build_encoder(ctx, w.encoder, geometry, n_mel_frames);
  if (p.graph == nullptr || p.output == nullptr) return g;
  g.mel_in = p.mel_in;
  g.pos_emb = p.pos_emb;
  g.stem_out = p.stem_out;
  g.final = p.output;
  g.n_frames = p.n_frames;
  g.n_positions = p.n_positions;
  // Reduces the output to a plain matrix of width by frames. ggml requires the element count to
  // stay the same, so this holds only for a single utterance.
  ggml_tensor* x = ggml_reshape_2d(ctx, p.output, p.output->ne[0], p.output->ne[1]);
  // The bias is one column of the output width, and ggml_add broadcasts it over all frames.
  g.proj_out = ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b);
  // Marking it as an output keeps the graph allocator from reusing its memory before the caller
  // reads it.
  ggml_set_output(mark(g.proj_out, "perception.proj.out"));
  // The shared builder's graph ends at the encoder output; without this expansion the projection
  // nodes would never be computed.
  ggml_build_forward_expand(p.graph, g.proj_out);
  g.graph = p.graph;
  return g;
}

// Rebuilt on each call from the weights and sizes, so prefill and step graphs agree on heads,
// rotation base and norm epsilon. The token embedding is passed as the tied output head.
causal_lm::Stack stack(const Weights& w, const HParams& hp) {
  return qwen3_asr::tied_stack(w.token_embd, w.output_norm, w.layers,
                               causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                                  hp.max_position_embeddings, hp.rms_norm_eps, hp.rope_theta});
}

causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_prompt, int T_audio, int prefix,
                                            int suffix, bool flash, bool last_only) {
  causal_lm::PrefillGraph g = causal_lm::build_prompt_prefill(ctx, stack(w, hp), cache, T_prompt, T_audio, prefix,
                                                              suffix, flash, last_only, true, kTag);
  // Either tensor can be null, for instance the audio input when T_audio is 0, so each is tested
  // before it is named.
  if (g.enc_out != nullptr) ggml_set_name(g.enc_out, "dec.audio_in");
  if (g.logits != nullptr) ggml_set_name(g.logits, "dec.logits_raw.gen0");
  return g;
}

causal_lm::StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                      const causal_lm::KvCache& cache, int n_kv, bool flash) {
  return causal_lm::build_step(ctx, stack(w, hp), cache, n_kv, flash, kTag);
}

causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                           const causal_lm::KvCache& cache, int T_prompt,
                                                           int T_audio, int B, bool flash) {
  return causal_lm::build_prefill_batched(ctx, stack(w, hp), cache, T_prompt, T_audio, B, flash, kTag);
}

causal_lm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                     const causal_lm::KvCache& cache, int n_kv, int B, bool flash) {
  return causal_lm::build_step_batched(ctx, stack(w, hp), cache, n_kv, B, flash, kTag);
}

}  // namespace transcribe::canary_qwen
