/*
 * Plugs a tiny test-only model family into the engine's registry. load_toy hands the core loader
 * toy_lookup, which finds kToyOps, the table that leads to the load, session, run and stream
 * functions. toy_run leaves its result in the session's vectors and flags. Streaming wraps it:
 * begin stores the run parameters, feed appends samples, and a shared decode step reruns the graph
 * over the kept audio. Begin has to come before feed, because the decode uses the parameters
 * stored there.
 */
#pragma once
// A small architecture, "toy", built the way a real family is built on the engine core: it reads
// its hyper-parameters with the GGUF getters, chooses backends, binds and loads its one weight
// tensor and runs a real ggml graph through a scheduler. Frames of n_in samples are projected onto
// a vocabulary; the arg-max ids, with blanks (id 0) and repeats dropped, are the tokens.
//
// Test hooks in the run: a first sample of NaN throws a runtime error, +inf throws bad_alloc, and
// spec_tokens 1 stops after the first token with the result kept and status 18. The variants
// "throw" and "oom" make the load throw once the model object exists.
//
// It also streams (when its file sets stt.capability.streaming): every feed decodes all the audio
// fed so far, so its commits come from the core's agreement rule. The session's stream hooks give
// statuses and throws on demand, and a script of hypotheses replaces the graph's text.
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/loader.h"
#include "core/model.h"
#include "core/registry.h"
#include "core/session.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "runtime/backends.h"
#include "runtime/gguf_meta.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace engine_test {

// Owns what toy_load creates. The pointers start null so that a model abandoned halfway through
// the load can still be destroyed. The destructor body runs before the members go, so the weight
// buffer is released while backends still exists; proj lives inside meta and is not freed by
// itself.
struct ToyModel : transcribe_model {
  uint32_t n_in = 0, n_vocab = 0;
  std::vector<std::string> vocab;
  transcribe::BackendSet backends;
  ggml_context* meta = nullptr;
  ggml_backend_buffer_t weights = nullptr;
  ggml_tensor* proj = nullptr;
  ~ToyModel() override {
    transcribe::safe_backend_buffer_free(weights);
    if (meta != nullptr) ggml_free(meta);
  }
};

// Zero lets a slot carry on. A non-zero feed or finalize status is returned before audio or
// results change, while begin returns its status after the old stream state has been cleared.
struct ToyStreamHooks {
  int prepare = 0, begin = 0, feed = 0, finalize = 0;  // statuses the stream slots answer
  bool throw_in_begin = false, throw_in_reset = false;
  std::vector<std::string> script;  // hypotheses, one per feed and finalize; the last one repeats
};

struct ToySession : transcribe_session {
  ToyStreamHooks hooks;
  std::vector<float> stream_audio;
  transcribe_run_params stream_run{};
  size_t script_pos = 0;
  int* run_ends = nullptr;
  void on_run_end() override {
    if (run_ends != nullptr) ++*run_ends;
  }
};

// One counter shared by all translation units and by the sessions toy_session_init makes. Nothing
// here resets it, so a test should compare with a value taken beforehand or zero it first.
inline int g_toy_run_ends = 0;

inline transcribe_status toy_load(transcribe_gguf_file& file, const transcribe_model_load_params& params, transcribe_model** out);
inline transcribe_status toy_session_init(transcribe_model* model, const transcribe_session_params& params,
                                   transcribe_session** out);
inline transcribe_status toy_run(transcribe_session* session, const float* samples, int n, const transcribe_run_params& params);

inline transcribe_status toy_stream_prepare(transcribe_session* session, const transcribe_run_params&,
                                            const transcribe_stream_params&);
inline transcribe_status toy_stream_begin(transcribe_session* session, const transcribe_run_params& run,
                                          const transcribe_stream_params&);
inline transcribe_status toy_stream_feed(transcribe_session* session, const float* samples, int n,
                                         transcribe_stream_update* update);
inline transcribe_status toy_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
inline void toy_stream_reset(transcribe_session* session);

// Packs four characters with the first in the lowest byte: 'T','O','Y','R' gives 0x52594F54. The
// cast to uint8_t keeps a negative char from spreading its sign into the higher bytes.
constexpr uint32_t toy_tag(char a, char b, char c, char d) {
  return uint32_t{static_cast<uint8_t>(a)} | uint32_t{static_cast<uint8_t>(b)} << 8 |
         uint32_t{static_cast<uint8_t>(c)} << 16 | uint32_t{static_cast<uint8_t>(d)} << 24;
}

inline bool toy_ext_check(const transcribe_model*, int kind, uint32_t tag) {
  return (kind == TRANSCRIBE_EXT_RUN && tag == toy_tag('T', 'O', 'Y', 'R')) ||
         (kind == TRANSCRIBE_EXT_STREAM && tag == toy_tag('T', 'O', 'Y', 'S'));
}

inline const transcribe_arch_ops kToyOps = {
    .name = "toy",
    .load = &toy_load,
    .session_init = &toy_session_init,
    .run = &toy_run,
    .stream_prepare = &toy_stream_prepare,
    .stream_begin = &toy_stream_begin,
    .stream_feed = &toy_stream_feed,
    .stream_finalize = &toy_stream_finalize,
    .stream_reset = &toy_stream_reset,
    .ext_check = &toy_ext_check,
};

// *out is set right after the allocation, so the caller holds the partly built model on an error
// status or a throw. Metadata is read first, then backends are chosen, then the tensor is bound
// and filled, since the later stages use the earlier ones.
inline transcribe_status toy_load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                                  transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  auto* m = new ToyModel();
  *out = m;
  m->ops = &kToyOps;
  m->variant = file.variant;
  // Variants that make the load fail after the model exists, to exercise the loader's clean-up.
  if (m->variant == "throw") throw std::runtime_error("toy load blew up");
  if (m->variant == "oom") throw std::bad_alloc();
  m->caps.sample_rate = 16000;
  m->caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  m->features = 1u << 3;
  if (int s = transcribe::read_capability_flags(file.gguf, m->caps)) return s;
  if (int s = transcribe::read_language_lists(file.gguf, *m)) return s;
  if (int s = transcribe::gguf_require_u32(file.gguf, "stt.toy.n_in", m->n_in, "toy load")) return s;
  if (int s = transcribe::gguf_require_u32(file.gguf, "stt.toy.n_vocab", m->n_vocab, "toy load")) return s;
  // toy_run indexes vocab with the arg-max row, and proj has n_vocab rows, so a shorter list would
  // let an id run past the end.
  if (transcribe::gguf_try_get_string_array(file.gguf, "stt.toy.vocab", m->vocab) != 1 || m->vocab.size() != m->n_vocab) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (int s = transcribe::select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), "toy",
                                          m->backends)) {
    return s;
  }
  m->backend = m->backends.primary;
  m->backend_name = transcribe::backend_kind_name(m->backends.primary_kind);

  gguf_init_params gp{true, &m->meta};
  gguf_context* g = gguf_init_from_file(file.path.c_str(), gp);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const ggml_type allowed[] = {GGML_TYPE_F32, GGML_TYPE_F16};
  const int64_t ne[] = {m->n_in, m->n_vocab};
  m->proj = transcribe::check_tensor(m->meta, "toy.proj", allowed, 2, ne, 2, "toy load");
  // Serves as the answer when check_tensor rejects the tensor. From here on there is no early
  // return, because g must still be freed.
  transcribe_status status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (m->proj != nullptr) {
    m->weights = ggml_backend_alloc_ctx_tensors(m->meta, m->backends.primary);
    status = m->weights == nullptr ? TRANSCRIBE_STATUS_OUT_OF_MEMORY
                                   : transcribe::load_tensor_data(file.path.c_str(), g, m->meta, "toy load");
  }
  gguf_free(g);
  m->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return status;
}

inline transcribe_status toy_session_init(transcribe_model* model, const transcribe_session_params& params,
                                          transcribe_session** out) {
  auto* s = new ToySession();
  *out = s;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  // struct_size tells how much of the struct the caller filled; below 20 the n_ctx field is not
  // read and 0 stands in.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->run_ends = &g_toy_run_ends;
  return TRANSCRIBE_STATUS_OK;
}

// Builds one graph for the whole input, computes it and turns the frame ids into tokens, words and
// a segment. It appends to the session's vectors without clearing them, so they must be empty on
// entry. The graph context and scheduler stay on the session afterwards. Samples that do not fill
// a frame are ignored: 10 samples with n_in 4 make 2 frames.
inline transcribe_status toy_run(transcribe_session* session, const float* samples, int n,
                                 const transcribe_run_params& params) {
  if (std::isnan(samples[0])) throw std::runtime_error("toy exploded");
  if (std::isinf(samples[0])) throw std::bad_alloc();
  auto* m = static_cast<ToyModel*>(session->model);
  const int n_frames = n / static_cast<int>(m->n_in);
  if (n_frames < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  session->compute_ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_2d(session->compute_ctx, GGML_TYPE_F32, m->n_in, n_frames);
  // The input and output marks must be set before allocation; they keep the scheduler from reusing
  // the memory of x before the computation, or of ids before it is read back.
  ggml_set_input(x);
  ggml_tensor* ids = ggml_argmax(session->compute_ctx, ggml_mul_mat(session->compute_ctx, m->proj, x));
  ggml_set_output(ids);
  ggml_cgraph* graph = ggml_new_graph(session->compute_ctx);
  ggml_build_forward_expand(graph, ids);
  session->sched = transcribe::new_session_sched(*session, m->backends, GGML_DEFAULT_GRAPH_SIZE);
  if (session->sched == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  transcribe::set_backend_n_threads(session->sched, session->n_threads);
  if (!ggml_backend_sched_alloc_graph(session->sched, graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  // x has no memory until the graph is allocated, so the copy cannot come earlier. ggml_nbytes
  // counts whole frames, which leaves out the trailing samples.
  ggml_backend_tensor_set(x, samples, 0, ggml_nbytes(x));
  if (ggml_backend_sched_graph_compute(session->sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<int32_t> out(static_cast<size_t>(n_frames));
  ggml_backend_tensor_get(ids, out.data(), 0, out.size() * sizeof(int32_t));

  // Integer milliseconds at 16 kHz: n_in 160 gives 10, while n_in 4, the size frames_for uses,
  // gives 0.
  const int64_t frame_ms = static_cast<int64_t>(m->n_in) * 1000 / 16000;
  int32_t previous = 0;
  for (int f = 0; f < n_frames; ++f) {
    const int32_t id = out[static_cast<size_t>(f)];
    // Ids 1 1 0 1 2 yield tokens 1, 1, 2: the second 1 repeats its neighbour, but the blank resets
    // previous, so the 1 after it counts again.
    if (id != 0 && id != previous) {
      const auto index = static_cast<int32_t>(session->tokens.size());
      const std::string& piece = m->vocab[static_cast<size_t>(id)];
      session->tokens.push_back({id, piece, 0.9f, f * frame_ms, (f + 1) * frame_ms, 0, index});
      session->words.push_back({piece, f * frame_ms, (f + 1) * frame_ms, 0, index, 1});
      session->raw_text += piece;
      session->text += (session->text.empty() ? "" : " ") + piece;
      if (params.spec_tokens == 1) {
        session->truncated = true;
        break;
      }
    }
    previous = id;
  }
  session->segments.push_back({session->text, 0, n_frames * frame_ms, 0, static_cast<int32_t>(session->words.size()), 0,
                               static_cast<int32_t>(session->tokens.size()), 0});
  session->detected_language = params.language != nullptr ? params.language : "en";
  session->timestamp_kind = params.timestamps == 1 ? m->caps.timestamps : params.timestamps;
  session->encode_us = 1500;
  session->decode_us = 250;
  session->result_valid = true;
  return session->truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

inline transcribe_status toy_stream_prepare(transcribe_session* session, const transcribe_run_params&,
                                            const transcribe_stream_params&) {
  return static_cast<ToySession*>(session)->hooks.prepare;
}

// The throw comes before any change. The hook status comes last, so a begin that reports failure
// has still dropped the previous stream's audio and rewound the script.
inline transcribe_status toy_stream_begin(transcribe_session* session, const transcribe_run_params& run,
                                          const transcribe_stream_params&) {
  auto* s = static_cast<ToySession*>(session);
  if (s->hooks.throw_in_begin) throw std::runtime_error("toy stream begin blew up");
  s->stream_audio.clear();
  s->script_pos = 0;
  s->stream_run = run;
  return s->hooks.begin;
}

// The text of everything fed so far (or the script's next hypothesis), and the audio counters.
inline transcribe_status toy_stream_decode(ToySession* s, transcribe_stream_update* update) {
  // toy_run appends, and creates a new scheduler and context, so the leftovers of the previous
  // decode go first; otherwise the text would repeat from feed to feed.
  s->free_scheduler(&s->compute_ctx);
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->result_valid = false;
  const auto& script = s->hooks.script;
  transcribe_status status = TRANSCRIBE_STATUS_OK;
  const auto n_in = static_cast<size_t>(static_cast<ToyModel*>(s->model)->n_in);
  if (!script.empty()) {
    // The index stops at the last entry: {"a", "ab"} gives a, ab, ab on three decodes. The script
    // is not empty here, so size() - 1 cannot wrap.
    s->text = script[std::min(s->script_pos++, script.size() - 1)];
    s->result_valid = true;
  } else if (s->stream_audio.size() >= n_in) {
    // Rounds down to whole frames: 10 samples with n_in 4 decode 8, and the other 2 stay in
    // stream_audio for the next feed. With less than one frame the run is skipped, which gives OK
    // with no valid result.
    const size_t n = s->stream_audio.size() / n_in * n_in;
    status = toy_run(s, s->stream_audio.data(), static_cast<int>(n), s->stream_run);
    // A run after the stream must not find this decode's scheduler (it would be overwritten).
    s->free_scheduler(&s->compute_ctx);
  }
  s->audio_us = static_cast<int64_t>(s->stream_audio.size()) * 1000000 / 16000;
  if (update != nullptr) update->audio_ms = s->audio_us / 1000;
  return status;
}

// The NaN check and the hook status come before the append, so samples of a refused feed never
// enter the stream.
inline transcribe_status toy_stream_feed(transcribe_session* session, const float* samples, int n,
                                         transcribe_stream_update* update) {
  auto* s = static_cast<ToySession*>(session);
  if (std::isnan(samples[0])) throw std::runtime_error("toy stream exploded");
  if (s->hooks.feed != 0) return s->hooks.feed;
  s->stream_audio.insert(s->stream_audio.end(), samples, samples + n);
  return toy_stream_decode(s, update);
}

// Decodes the kept audio once more without new samples. A script advances here too, so two feeds
// and a finalize use three hypotheses.
inline transcribe_status toy_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  auto* s = static_cast<ToySession*>(session);
  if (s->hooks.finalize != 0) return s->hooks.finalize;
  return toy_stream_decode(s, update);
}

// The hooks survive a reset, so the script replays from its first entry. A requested throw leaves
// audio and scheduler as they were.
inline void toy_stream_reset(transcribe_session* session) {
  auto* s = static_cast<ToySession*>(session);
  if (s->hooks.throw_in_reset) throw std::runtime_error("toy stream reset blew up");
  s->stream_audio.clear();
  s->script_pos = 0;
  s->free_scheduler(&s->compute_ctx);
}

// A family listed by name alone: its files answer "not implemented".
inline const transcribe_arch_ops kToyNamedOnlyOps = {.name = "toy_named_only"};

// The real registry plus "toy" and "toy_named_only".
inline const transcribe_arch_ops* toy_lookup(const char* name) {
  if (name != nullptr && std::strcmp(name, "toy") == 0) return &kToyOps;
  if (name != nullptr && std::strcmp(name, "toy_named_only") == 0) return &kToyNamedOnlyOps;
  return transcribe::find_arch(name);
}

inline transcribe_status load_toy(const std::string& path, transcribe_model** out,
                                  const transcribe_model_load_params* params = nullptr) {
  return transcribe::load_model_file(path.c_str(), params, out, &toy_lookup);
}

// n_frames frames whose hot coordinate picks the vocabulary id (0 blank, 1 "hello", 2 "world").
inline std::vector<float> frames_for(const std::vector<int>& ids) {
  // Fits a model with n_in 4 and ids 0 to 3; an id of 4 would mark the next frame. Ids {1, 2} give
  // 8 samples with ones at positions 1 and 6. The id comes back from toy_run when proj scores
  // coordinate k highest for vocabulary row k.
  std::vector<float> samples(ids.size() * 4, 0.0f);
  for (size_t f = 0; f < ids.size(); ++f) samples[f * 4 + static_cast<size_t>(ids[f])] = 1.0f;
  return samples;
}

}  // namespace engine_test
