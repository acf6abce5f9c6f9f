/*
 * Transcribes one clip with a single decoder pass instead of a token-by-token loop. The encoder,
 * projector and decoder stages share one pattern: reset the session's compute context, build and
 * allocate a graph, upload the inputs, compute, and copy the results into host vectors, because
 * the next reset discards the graph's tensors. The stages must therefore run in order: encode
 * leaves cat_out for project, and project leaves audio and n_audio for decode. Between them, run
 * turns the BPE logits into draft tokens and stops early when there are none.
 */
#include "granite_nar/run.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "granite/encoder.h"
#include "granite_nar/graphs.h"
#include "granite_nar/model.h"
#include "moss/output.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"

namespace transcribe::granite_nar {
namespace {

constexpr int kSchedulerNodes = 32768;
constexpr const char* kTag = "granite_nar";

using Clock = std::chrono::steady_clock;

// The vector is sized by element count but filled by byte count, so the two agree only for an F32
// tensor.
void get(ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

// message is a format string that must hold one %d for the ggml status, unlike the one given to
// fresh_context, which is logged as plain text.
bool compute(transcribe_session& s, ggml_cgraph* graph, const char* message) {
  set_backend_n_threads(s.sched, s.n_threads);
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, graph);
  if (status == GGML_STATUS_SUCCESS) return true;
  log(TRANSCRIBE_LOG_ERROR, message, static_cast<int>(status));
  return false;
}

transcribe_status alloc(GraniteNarSession& s, const GraniteNarModel& m, ggml_cgraph* graph, const char* message) {
  return alloc_graph(s, m.storage.backends, graph, kSchedulerNodes, kTag, message);
}

transcribe_status fresh_context(GraniteNarSession& s, size_t mib, const char* message) {
  if (reset_compute_context(s, mib) == TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_OK;
  log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Null entries are skipped, so callers can list the outputs of optional heads without testing them
// first.
void dump_all(std::initializer_list<ggml_tensor*> tensors, const char* stage) {
  for (ggml_tensor* t : tensors) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  }
}

// The decoder's scratch keys and values for one pass, freed with it.
struct ScratchCache {
  causal_lm::KvCache kv;
  ~ScratchCache() { causal_lm::kv_free(kv); }
};

// Replaces the whole result of an earlier run. The text becomes one segment from 0 to the clip's
// duration, with no word or speaker timing; an empty text still yields that one segment.
void set_result(GraniteNarSession& s, const std::string& text, int64_t duration_ms) {
  s.text = text;
  s.raw_text = text;
  s.words.clear();
  s.speaker_segments.clear();
  SegmentEntry seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  s.segments.assign(1, seg);
  s.timestamp_kind = 0;
  s.result_valid = true;
}

transcribe_status encode(GraniteNarSession& s, const GraniteNarModel& m, std::vector<float>& blank) {
  const HParams& hp = m.hparams;
  if (auto st = fresh_context(s, 32, "granite_nar run: compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, s.T);
  if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, g.graph, "granite_nar run: encoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // Inputs can be written only after alloc, which gives the graph's tensors their memory. project
  // and decode keep the same order.
  granite::upload_encoder_inputs(g.in, s.features.data(), block_shape(hp));
  const auto start = Clock::now();
  if (!compute(s, g.graph, "granite_nar run: encoder compute failed (%d)")) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.encode_us = micros_since(start);
  dump_all({g.input_linear, g.block_first, g.block_before_middle, g.block_middle, g.block_last, g.cat_out,
            g.ctc_logits, g.bpe_logits, g.blank_probs},
           "encoder");
  get(g.cat_out, s.cat_out);
  // One block has no character CTC; without a BPE head there are no BPE logits.
  s.ctc_logits.clear();
  s.bpe_logits.clear();
  blank.clear();
  // An empty bpe_logits or blank is what makes run end with an empty transcript, so an absent head
  // must leave its vector empty rather than holding values from the previous run.
  if (g.ctc_logits != nullptr) get(g.ctc_logits, s.ctc_logits);
  if (g.bpe_logits != nullptr) get(g.bpe_logits, s.bpe_logits);
  if (g.blank_probs != nullptr) get(g.blank_probs, blank);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status project(GraniteNarSession& s, const GraniteNarModel& m) {
  const HParams& hp = m.hparams;
  if (auto st = fresh_context(
          s, 16, "granite_nar run: projector compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  ProjectorGraph g = build_projector_graph(s.compute_ctx, m.weights, hp, s.T);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, g.graph, "granite_nar run: projector graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  set_tensor(g.enc_in, s.cat_out.data());
  // Freshly allocated tensor memory has undefined contents, so the padding has to be zeroed
  // explicitly. The tensor is null when the graph has no padding input.
  if (g.pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.pad)), 0.0f);
    set_tensor(g.pad, zeros.data());
  }
  if (!compute(s, g.graph, "granite_nar run: projector compute failed (%d)")) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  dump_all({g.qformer_out, g.output}, "projector");
  // The projector can return more rows than the real frames account for, so the count is capped at
  // the whole downsampled steps in T. With 32 frames, a rate of 5 and 9 rows out, 32 / 5 = 6 rows
  // count.
  s.n_audio = std::min(g.n_out, s.T / hp.prj_downsample_rate);
  get(g.output, s.audio);
  // Rows lie one after another, so shrinking the vector drops the surplus rows at the end and
  // keeps the first n_audio intact.
  s.audio.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.prj_llm_dim));
  return TRANSCRIBE_STATUS_OK;
}

// Runs the decoder once over A audio rows followed by Nt text tokens and returns the text logits.
// The scratch cache holds exactly these n positions and is freed on every return path. The mask
// has n * n entries, so its memory grows with the square of the combined length.
transcribe_status decode(GraniteNarSession& s, const GraniteNarModel& m, const std::vector<int32_t>& text_ids,
                         std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int A = s.n_audio, Nt = static_cast<int>(text_ids.size()), n = A + Nt;
  ScratchCache scratch;
  if (!causal_lm::kv_init(scratch.kv, m.storage.backends.primary, n, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, 0)) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  if (auto st = fresh_context(
          s, 128, "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  DecoderGraph g = build_decoder_graph(s.compute_ctx, m.stack, scratch.kv, hp, A, Nt);
  if (g.graph == nullptr || g.text_logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (auto st = alloc(s, m, g.graph, "granite_nar run: decoder graph allocation failed \xE2\x80\x94 out of memory.")) {
    return st;
  }
  // The first A ids are zero placeholders for the positions that the audio rows fill through
  // enc_out. With A = 2 and text ids 7 and 9, ids becomes 0, 0, 7, 9 and positions 0, 1, 2, 3.
  std::vector<int32_t> ids(static_cast<size_t>(A), 0), positions(static_cast<size_t>(n));
  ids.insert(ids.end(), text_ids.begin(), text_ids.end());
  for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
  // Every position sees every other: the mask stays open.
  const std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * static_cast<size_t>(n), ggml_fp32_to_fp16(0.0f));
  set_tensor(g.pass.input_ids, ids.data());
  set_tensor(g.pass.enc_out, s.audio.data());
  set_tensor(g.pass.positions, positions.data());
  set_tensor(g.pass.attn_mask, mask.data());
  if (!compute(s, g.graph, "granite_nar run: decoder compute failed (%d)")) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  dump_all({g.pass.audio_injected, g.text_logits}, "decoder");
  get(g.text_logits, logits);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteNarSession*>(session);
  const auto& m = *static_cast<const GraniteNarModel*>(s.model);
  const HParams& hp = m.hparams;
  if (!m.frontend) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  dump_init();
  auto start = Clock::now();
  int T = 0;
  if (int st = granite::stack_mel_frames(*m.frontend, samples, n_samples, s.n_threads, s.features, T, kTag)) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)",
        transcribe_status_string(static_cast<transcribe_status>(st)));
    return static_cast<transcribe_status>(st);
  }
  s.T = T;
  s.frontend_us = micros_since(start);
  if (dump_enabled()) {
    const int64_t shape[] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "encoder");
  }
  const int64_t duration = moss::duration_ms(n_samples, hp.sample_rate);
  std::vector<float> blank;
  if (auto st = encode(s, m, blank)) return st;
  // The clock restarts here, so decode_us covers pooling, projection, the decoder pass and the
  // text collapse, while encode_us holds the encoder's compute alone.
  start = Clock::now();
  std::vector<float> importance(blank.size());
  // A frame weighs as much as it is unlikely to be blank: a blank probability of 0.9 gives a
  // weight of about 0.1.
  for (size_t t = 0; t < blank.size(); ++t) importance[t] = 1.0f - blank[t];
  std::vector<int32_t> first;
  if (!s.bpe_logits.empty() && !importance.empty()) {
    pool_bpe_ctc(importance, s.bpe_logits.data(), hp.bpe_output_dim, T, hp.bpe_pool_window, hp.bpe_blank_id, first);
  }
  // No draft tokens, whether from silence or from a model without a BPE head, is a success with an
  // empty transcript; the projector and decoder are skipped.
  if (first.empty()) {
    set_result(s, "", duration);
    s.decode_us = micros_since(start);
    return TRANSCRIBE_STATUS_OK;
  }
  if (auto st = project(s, m)) return st;
  std::vector<int32_t> text_ids;
  expand_with_slots(first, hp.eos_id, text_ids);
  const int Nt = static_cast<int>(text_ids.size());
  const int L = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // This test has to wait for the projector, which sets n_audio, and for the slot expansion, which
  // sets Nt. With a limit of 4096, 4000 audio rows and 200 text tokens make 4200 and are refused
  // before the decoder allocates its cache.
  if (L < s.n_audio + Nt) {
    log(TRANSCRIBE_LOG_ERROR,
        "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. Shorten "
        "audio or see transcribe_capabilities.max_audio_ms.",
        s.n_audio, Nt, L);
    return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
  }
  // The decoder stack carries the same factor as its embedding_scale, so dividing first cancels it
  // for the audio rows: with a factor of 12, a value of 6 goes in as 0.5 and is scaled back to 6.
  // A factor of zero is skipped to avoid dividing by it.
  if (hp.embedding_multiplier > 0.0f) {
    for (float& v : s.audio) v /= hp.embedding_multiplier;
  }
  std::vector<float> logits;
  if (auto st = decode(s, m, text_ids, logits)) return st;
  std::vector<int32_t> ids;
  // Reads Nt rows of vocab_size logits. The EOS id must be the one given to expand_with_slots,
  // since it marks the slots that stayed unfilled.
  collapse_argmax(logits.data(), hp.vocab_size, Nt, hp.eos_id, ids);
  set_result(s, m.vocab.decode(ids.data(), static_cast<int>(ids.size())), duration);
  s.decode_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite_nar
