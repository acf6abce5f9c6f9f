/*
 * Turns audio samples into a transcript: fbank features go through one encoder graph, and the
 * log-probabilities it yields are collapsed greedily into tokens and text. A single run and a
 * batch share encode and decode_ctc_result; the batch lays utterances out at the longest length
 * and masks the rest. Features, positions and log-probabilities live in the session, so encode has
 * to fill log_probs before decoding reads it, and one session cannot serve two runs at once. Row
 * counts are feature frames plus kPrompts from the encoder onwards.
 */
#include "sensevoice/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/threads.h"
#include "sensevoice/encoder.h"
#include "sensevoice/model.h"

namespace transcribe::sensevoice {
namespace {

// 8 MiB, or 8,388,608 bytes.
constexpr size_t kComputeContextBytes = size_t{8} << 20;
constexpr int kGraphNodes = 8192;
// One language row, two event and emotion rows and one text normalisation row, so 100 feature
// frames give 104 output rows.
constexpr int kPrompts = 4;
constexpr int kWindowSeconds = 30;
// Rows of the prompt table that are the same for every run, unlike the language and text
// normalisation rows.
constexpr int32_t kEventEmotionRows[2] = {1, 2};

// Narrower than the fallback in language_row: a code without a row, such as "fr", also runs with
// lang_auto but does not count as asking for detection.
bool wants_detection(const char* language) {
  return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

// Only an explicit ON selects withitn; null parameters and every other control value give woitn.
int32_t textnorm_row(const SenseVoiceHParams& hp, const transcribe_run_params* params) {
  return params != nullptr && params->itn == TRANSCRIBE_CONTROL_ON ? hp.withitn : hp.woitn;
}

// Drops one space at most, so two leading spaces become one.
std::string without_leading_space(std::string s) {
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

double seconds_of(int64_t n_samples, int sample_rate) { return static_cast<double>(n_samples) / sample_rate; }

// One encoder pass over n_batch utterances of n_frames rows each (features packed utterance after
// utterance), leaving (n_frames + 4) x vocab log-probabilities per utterance in the session.
transcribe_status encode(SenseVoiceSession& s, const SenseVoiceModel& m, const float* feats, int n_frames, int n_batch,
                         const std::vector<int>& valid, int32_t lid_row, int32_t textnorm, const char* compute_tag) {
  const SenseVoiceHParams& hp = m.hparams;
  // The context comes first because the graph's tensors are created inside s.compute_ctx.
  if (transcribe_status st = new_run_context(s, kComputeContextBytes, "sensevoice")) return st;
  // Masks are needed only when lengths differ: {120, 80} is padded, {120, 120} and a single
  // utterance are not. The graph is built with the same flag, so the mask uploads below must stay
  // under it.
  const bool padded = n_batch > 1 && std::any_of(valid.begin(), valid.end(), [&](int v) { return v != valid.front(); });
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, hp, n_frames, n_batch, padded);
  if (g.log_probs == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Allocation has to precede the uploads, since the input tensors have no memory to write to
  // until then.
  if (transcribe_status st = alloc_run_graph(s, m.backends, g.graph, kGraphNodes, "sensevoice")) return st;

  const int rows = n_frames + kPrompts;
  // The byte count comes from the graph's tensor, so feats must hold at least n_frames rows for
  // each of the n_batch utterances.
  ggml_backend_tensor_set(g.feats, feats, 0, ggml_nbytes(g.feats));
  ggml_backend_tensor_set(g.lid_idx, &lid_row, 0, sizeof lid_row);
  ggml_backend_tensor_set(g.event_emo_idx, kEventEmotionRows, 0, sizeof kEventEmotionRows);
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
  if (g.pe == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice run: pe.in not found in graph");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The position table covers the prompt rows as well as the frames, hence rows and not n_frames.
  sinusoidal_positions(s.positions, hp.d_input, rows);
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, ggml_nbytes(g.pe));
  if (padded) {
    std::vector<int> lengths(valid.size());
    // The prompt rows are real input in every utterance: with 80 valid frames in a batch of 120,
    // 84 of the 124 rows are valid.
    for (size_t i = 0; i < valid.size(); ++i) lengths[i] = valid[i] + kPrompts;
    upload_batch_attn_bias(g.attn_pad_mask, lengths, rows, n_batch);
    upload_batch_valid_mask(g.conv_pad_mask, lengths, rows, n_batch);
  }
  dump_tensor("frontend.in", g.feats, "frontend.in");
  set_backend_n_threads(s.sched, s.n_threads);
  const auto start = std::chrono::steady_clock::now();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", compute_tag, static_cast<int>(cs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us = micros_since(start);
  // Intermediate tensors hold values only after the compute, so they are dumped here and not
  // beside the input.
  for (const auto& [tensor, stage] : g.named) dump_tensor(ggml_get_name(tensor), tensor, stage);
  // The output is copied to host memory, which lets decoding work on plain floats without the
  // backend.
  s.log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
  ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// A negative utterance selects the single-run wording. The audio is still processed; this only
// logs.
void warn_long(int64_t n_samples, int sample_rate, int utterance) {
  // Compared in whole milliseconds, rounded down: at 16000 Hz, 480015 samples give 30000 and pass,
  // 480016 give 30001 and warn. The 64-bit count keeps the product from overflowing on long input.
  if (n_samples * 1000 / sample_rate <= int64_t{kWindowSeconds} * 1000) return;
  const double seconds = seconds_of(n_samples, sample_rate);
  if (utterance < 0) {
    log(TRANSCRIBE_LOG_WARN,
        "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and "
        "memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
        "transcribe_capabilities.max_audio_ms.",
        seconds, kWindowSeconds, kWindowSeconds);
  } else {
    log(TRANSCRIBE_LOG_WARN,
        "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy "
        "may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
        "transcribe_capabilities.max_audio_ms.",
        utterance, seconds, kWindowSeconds, kWindowSeconds);
  }
}

// The downcast is unchecked, so the session must belong to a SenseVoice model. Both runs test this
// before they touch the backends or the fbank.
bool ready(const transcribe_session* session) {
  const auto* m = session != nullptr ? static_cast<const SenseVoiceModel*>(session->model) : nullptr;
  return m != nullptr && !m->backends.backends.empty() && m->fbank != nullptr;
}

}  // namespace

int32_t language_row(const SenseVoiceHParams& hp, const char* language) {
  // Null is handled first because strcmp may not be given a null pointer.
  if (language == nullptr) return hp.lang_auto;
  const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                  {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
  // The match is exact and case-sensitive, so "EN" falls through to lang_auto.
  for (const auto& [code, row] : rows)
    if (std::strcmp(language, code) == 0) return row;
  return hp.lang_auto;
}

// Replaces ids, text and raw_text but appends to tokens and segments, so the caller clears the old
// result first. It reads log_probs only through the pointer, which lets a batch pass the block of
// one utterance.
void decode_ctc_result(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                       const float* log_probs, int rows, int vocab, const char* language, int64_t n_samples) {
  const auto start = std::chrono::steady_clock::now();
  const Tokenizer& tok = m.vocab;
  s.ids.clear();
  // No id is negative, so the first row can never look like a repeat.
  int32_t previous = -1;
  for (int r = 0; r < rows; ++r) {
    const float* row = log_probs + static_cast<size_t>(r) * static_cast<size_t>(vocab);
    // Among equal scores the lowest id wins. With fewer than two entries every row counts as
    // blank.
    const int32_t id = vocab < 2 ? 0 : static_cast<int32_t>(std::max_element(row, row + vocab) - row);
    // Id 0 is the blank. Best ids 0 5 5 0 5 7 collapse to 5 5 7: previous is updated on blanks
    // too, so a repeat after a blank is a new token.
    if (id != previous && id != 0) s.ids.push_back(id);
    previous = id;
  }

  if (wants_detection(language) && !s.ids.empty() && tok.is_control(s.ids.front())) {
    const std::string marker = without_leading_space(tok.decode(s.ids.data(), 1));
    // Five characters leave at least one between the two delimiters; for "<|en|>" the length is 6
    // and substr(2, 2) gives "en".
    if (marker.size() >= 5 && marker.starts_with("<|") && marker.ends_with("|>")) {
      const std::string code = marker.substr(2, marker.size() - 4);
      // Any other leading marker, "nospeech" included, leaves detected_language as it was.
      for (const char* known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) s.detected_language = code;
    }
  }

  const bool keep_special = params != nullptr && (params->keep_special_tokens & 1) != 0;
  std::vector<int32_t> kept;
  // Every collapsed id becomes a token entry, control tokens included; the filter affects only the
  // text.
  for (int32_t id : s.ids) {
    TokenEntry e;
    e.id = id;
    e.text = tok.decode(&id, 1);
    s.tokens.push_back(std::move(e));
    if (keep_special || !tok.is_control(id)) kept.push_back(id);
  }
  // The kept ids are decoded in one call, so the tokenizer sees the whole sequence and not single
  // pieces.
  s.text = without_leading_space(tok.decode(kept.data(), static_cast<int>(kept.size())));
  s.raw_text = tok.decode(s.ids.data(), static_cast<int>(s.ids.size()));

  SegmentEntry seg;
  seg.text = s.text;
  seg.t0_ms = 0;
  // The segment spans the whole input: 40000 samples at 16000 Hz end at 2500 ms.
  seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = true;
  s.decode_us = micros_since(start);
}

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || !ready(session)) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<SenseVoiceSession*>(session);
  const auto& m = *static_cast<const SenseVoiceModel*>(session->model);
  // An abort at this point returns before the clear, so the previous result is still in the
  // session.
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  dump_init();
  s.clear_result();
  s.frontend_us = s.encode_us = s.decode_us = 0;
  warn_long(n_samples, m.hparams.sample_rate, -1);

  auto start = std::chrono::steady_clock::now();
  const int t = m.fbank->compute(samples, static_cast<size_t>(n_samples), s.features);
  s.frontend_us = micros_since(start);
  // Audio can be non-empty and still too short for one feature row. The old result is already gone
  // by then.
  if (t <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int32_t lid = language_row(m.hparams, params.language);
  if (transcribe_status st = encode(s, m, s.features.data(), t, 1, {t}, lid, textnorm_row(m.hparams, &params), "sensevoice run")) {
    return st;
  }
  decode_ctc_result(s, m, &params, s.log_probs.data(), t + kPrompts, m.hparams.vocab_size, params.language, n_samples);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0 || !ready(session)) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<SenseVoiceSession*>(session);
  const auto& m = *static_cast<const SenseVoiceModel*>(session->model);
  const SenseVoiceHParams& hp = m.hparams;
  dump_init();
  const auto n = static_cast<size_t>(n_utterances);
  std::vector<std::vector<float>> feats(n);
  std::vector<int> frames(n, 0);
  auto start = std::chrono::steady_clock::now();
  // Each worker writes only its own entries of feats and frames, both sized beforehand, so no lock
  // is needed.
  const bool all_valid = parallel_for(n_utterances, s.n_threads, [&](int i) {
    const auto u = static_cast<size_t>(i);
    if (samples[u] == nullptr || n_samples[u] < 1) return false;
    frames[u] = m.fbank->compute(samples[u], static_cast<size_t>(n_samples[u]), feats[u]);
    return frames[u] > 0;
  });
  const int64_t frontend_us = micros_since(start);

  // One null, empty or too short utterance sends the whole batch through single runs, where run
  // judges each on its own. The features computed above are then dropped.
  if (!all_valid) {
    return run_one_by_one(s, samples, n_samples, n_utterances,
                          [&](const float* one, int n_one) { return run(session, one, n_one, params); });
  }

  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  s.clear_result();
  const int t_max = *std::max_element(frames.begin(), frames.end());
  const auto width = static_cast<size_t>(hp.d_input);
  // Zero-filled at full size, so shorter utterances end in zero rows. With frames {3, 5},
  // utterance 0 fills rows 0 to 2, rows 3 and 4 stay zero, and utterance 1 starts at row 5.
  s.features.assign(n * static_cast<size_t>(t_max) * width, 0.0f);
  for (size_t u = 0; u < n; ++u) {
    warn_long(n_samples[u], hp.sample_rate, static_cast<int>(u));
    std::copy(feats[u].begin(), feats[u].end(), s.features.begin() + static_cast<ptrdiff_t>(u * static_cast<size_t>(t_max) * width));
  }
  const int32_t lid = language_row(hp, params.language);
  if (transcribe_status st =
          encode(s, m, s.features.data(), t_max, n_utterances, frames, lid, textnorm_row(hp, &params), "sensevoice run_batch")) {
    return st;
  }
  const int vocab = hp.vocab_size;
  // Blocks lie t_max + kPrompts rows apart, but only frames[u] + kPrompts rows of each are
  // decoded, so padding never reaches the text.
  return collect_batch_results(s, n_utterances, s.log_probs.data(), int64_t{t_max + kPrompts} * vocab, s.encode_us,
                               frontend_us, [&](int i, const float* base) {
                                 const auto u = static_cast<size_t>(i);
                                 decode_ctc_result(s, m, &params, base, frames[u] + kPrompts, vocab, params.language,
                                                   n_samples[u]);
                                 return TRANSCRIBE_STATUS_OK;
                               });
}

}  // namespace transcribe::sensevoice
