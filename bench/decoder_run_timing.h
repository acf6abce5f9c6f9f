#pragma once
// What the audio-language benchmarks share: the random weights of their encoder blocks and decoder
// layers, a random model written once into the temporary folder and loaded on the CPU, and a run
// of a fixed number of generated tokens over noise, timed by the abort probe the run asks at its
// start and before every decoder pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "core/session.h"
#include "gguf.h"
#include "text/unicode.h"
#include "transcribe.h"

namespace engine_bench {

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};

// The model of `file_name` in the temporary folder, written by `write` when it is not there yet;
// nullptr when it does not load.
inline std::unique_ptr<transcribe_model, ModelDeleter> load_random_model(
    const char* file_name, void (*write)(const std::filesystem::path&)) {
  const auto path = parakeet_model_file::temp_path(file_name);
  if (!std::filesystem::exists(path)) write(path);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* loaded = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &loaded) != TRANSCRIBE_STATUS_OK) loaded = nullptr;
  return std::unique_ptr<transcribe_model, ModelDeleter>(loaded);
}

// A [in x out] F16 matrix of random weights scaled by 1/sqrt(in), with a bias when asked.
inline void add_linear(parakeet_model_file::Writer& file, const std::string& name, int64_t in, int64_t out, bool bias) {
  file.add_tensor(name + ".weight", {in, out}, GGML_TYPE_F16, 1.0f / std::sqrt(static_cast<float>(in)));
  if (bias) file.add_tensor(name + ".bias", {out}, GGML_TYPE_F32, 0.1f);
}

// A layer norm's weight (about 1) and bias.
inline void add_layer_norm(parakeet_model_file::Writer& file, const std::string& name, int64_t width) {
  file.add_tensor(name + ".weight", {width}, GGML_TYPE_F32, 0.1f, 1.0f);
  file.add_tensor(name + ".bias", {width}, GGML_TYPE_F32, 0.1f);
}

// The blocks of a Whisper-style audio encoder (enc.blocks.*): a pre-norm attention of width d,
// whose key has a bias only with `key_bias`, and a pre-norm feed-forward of width ffn.
inline void add_encoder_blocks(parakeet_model_file::Writer& file, int layers, int64_t d, int64_t ffn, bool key_bias) {
  for (int l = 0; l < layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    add_layer_norm(file, b + "norm_attn", d);
    for (const char* n : {"q", "k", "v", "out"}) add_linear(file, b + "attn." + n, d, d, key_bias || n[0] != 'k');
    add_layer_norm(file, b + "norm_ffn", d);
    add_linear(file, b + "ffn.fc1", d, ffn, true);
    add_linear(file, b + "ffn.fc2", ffn, d, true);
  }
}

// A causal-LM decoder's sizes; qk_norm adds the per-head query and key norms.
struct DecoderGeometry {
  int layers;
  int64_t hidden, heads, kv_heads, head_dim, ffn;
  bool qk_norm;
};

// The decoder's layers (`stack`.*: RMS norms, grouped-query attention, a gated feed-forward) and
// its output norm.
inline void add_decoder_layers(parakeet_model_file::Writer& file, const DecoderGeometry& g,
                               const std::string& stack = "dec.blocks") {
  const int64_t h = g.hidden, q = g.heads * g.head_dim, kv = g.kv_heads * g.head_dim;
  for (int l = 0; l < g.layers; ++l) {
    const std::string b = stack + "." + std::to_string(l) + ".";
    file.add_tensor(b + "norm_attn.weight", {h}, GGML_TYPE_F32, 0.1f, 1.0f);
    file.add_tensor(b + "norm_ffn.weight", {h}, GGML_TYPE_F32, 0.1f, 1.0f);
    add_linear(file, b + "attn.q", h, q, false);
    add_linear(file, b + "attn.k", h, kv, false);
    add_linear(file, b + "attn.v", h, kv, false);
    add_linear(file, b + "attn.o", q, h, false);
    if (g.qk_norm) {
      file.add_tensor(b + "attn.q_norm.weight", {g.head_dim}, GGML_TYPE_F32, 0.1f, 1.0f);
      file.add_tensor(b + "attn.k_norm.weight", {g.head_dim}, GGML_TYPE_F32, 0.1f, 1.0f);
    }
    add_linear(file, b + "ffn.gate", h, g.ffn, false);
    add_linear(file, b + "ffn.up", h, g.ffn, false);
    add_linear(file, b + "ffn.down", g.ffn, h, false);
  }
  file.add_tensor("dec.output_norm.weight", {h}, GGML_TYPE_F32, 0.1f, 1.0f);
}

// The [in x out] weights one decoder step multiplies a token by: the projections, the packed
// gate/up and down products, and the tied or untied head of `vocab` rows.
inline std::vector<std::pair<int64_t, int64_t>> step_weight_shapes(const DecoderGeometry& g, int64_t vocab) {
  const int64_t h = g.hidden, q = g.heads * g.head_dim, kv = g.kv_heads * g.head_dim;
  return {{h, q}, {h, kv}, {h, kv}, {q, h}, {h, 2 * g.ffn}, {g.ffn, h}, {h, vocab}};
}

// Multiply-adds of one decoder step over n_kv visible positions, two operations each: every layer's
// step_weight_shapes but the head, its attention scores and weighted values, then the head.
inline double step_flops(const DecoderGeometry& g, int64_t vocab, double n_kv) {
  const auto shapes = step_weight_shapes(g, vocab);
  double layer = 4.0 * n_kv * static_cast<double>(g.heads * g.head_dim);
  for (size_t i = 0; i + 1 < shapes.size(); ++i) layer += 2.0 * static_cast<double>(shapes[i].first * shapes[i].second);
  return g.layers * layer + 2.0 * static_cast<double>(g.hidden * vocab);
}

// A byte-level BPE vocabulary of `size` pieces that can encode any text (model "gpt2", the qwen2
// pre-tokenizer): the 256 byte pieces, then `specials` as they are from id kFirstNamedPiece on, then
// each of `words` (UTF-8 text of two bytes or more) in its byte-level spelling with the merges that
// join it into that one piece, then fillers. The words keep a prompt's text as short as a real
// vocabulary would.
inline constexpr int32_t kFirstNamedPiece = 256;
inline void set_byte_level_vocabulary(gguf_context* g, const std::vector<std::string>& specials,
                                      const std::vector<std::string>& words, int size) {
  std::vector<std::string> pieces, merges;
  uint32_t shifted = 0x100;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool kept = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    pieces.push_back(transcribe::unicode::encode_utf8(kept ? b : shifted++));
  }
  const std::vector<std::string> bytes = pieces;
  pieces.insert(pieces.end(), specials.begin(), specials.end());
  for (const std::string& word : words) {
    std::string joined = bytes[static_cast<unsigned char>(word[0])];
    for (size_t i = 1; i < word.size(); ++i) {
      const std::string& next = bytes[static_cast<unsigned char>(word[i])];
      merges.push_back(joined + " " + next);
      joined += next;
    }
    pieces.push_back(joined);
  }
  for (int i = static_cast<int>(pieces.size()); i < size; ++i) pieces.push_back("p" + std::to_string(i));
  auto set_strings = [g](const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    for (const auto& v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(g, key, ptrs.data(), static_cast<int>(ptrs.size()));
  };
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
  set_strings("tokenizer.ggml.tokens", pieces);
  set_strings("tokenizer.ggml.merges", merges);
}

// Mean times of the state's iterations; the prefill excludes the front end and the encoder.
// per_token_ms is one decoder pass after the prefill (a step, or a verification of several drafted
// tokens), and passes how many a run made.
struct DecoderRunTimes {
  double x_realtime = 0, frontend_ms = 0, encoder_ms = 0, prefill_ms = 0, per_token_ms = 0, passes = 0;
};

// Runs `model` over `seconds` of noise until it has generated `tokens` tokens (the first from the
// prefill, the others from the steps), once to warm up and then once per iteration. `lead` is how
// often the run asks the probe before its first step: at its start, and a windowed encoder once
// more before each window; with 0 (a run that asks only before its steps) the prefill is timed from
// the call. With `params`, a run that commits several tokens a pass may end by itself before the
// probe stops it; it counts when it returns 0. Nothing when the session or a run fails (the state
// says why).
inline std::optional<DecoderRunTimes> time_decoder_runs(benchmark::State& state, transcribe_model* model,
                                                         int seconds, int threads, size_t tokens, size_t lead = 1,
                                                         const transcribe_run_params* params = nullptr) {
  if (model == nullptr) {
    state.SkipWithError("load failed");
    return std::nullopt;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) {
    state.SkipWithError("session failed");
    return std::nullopt;
  }
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& x : audio) x = noise(rng);
  struct Probe {
    std::vector<std::chrono::steady_clock::time_point> polls;
    size_t polls_to_end;
    static int ask(void* self) {
      auto* p = static_cast<Probe*>(self);
      p->polls.push_back(std::chrono::steady_clock::now());
      return p->polls.size() >= p->polls_to_end ? 1 : 0;
    }
  } probe{{}, lead + tokens};
  s->abort_callback = &Probe::ask;
  s->abort_user_data = &probe;
  std::chrono::steady_clock::time_point returned;
  bool stopped = false;
  auto run = [&] {
    probe.polls.clear();
    const transcribe_status st = transcribe_run(s, audio.data(), static_cast<int>(audio.size()), params);
    returned = std::chrono::steady_clock::now();
    stopped = st == TRANSCRIBE_STATUS_ABORTED;
    if (stopped) return probe.polls.size() == lead + tokens;
    return params != nullptr && st == TRANSCRIBE_STATUS_OK && probe.polls.size() > lead;
  };
  auto ms_between = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  run();  // warm-up: first touch of the weights and the compute buffers
  StageTimes times;
  double prefill_ms = 0, steps_ms = 0, wall_ms = 0, passes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
      state.SkipWithError("run failed");
      break;
    }
    wall_ms += ms_between(start, std::chrono::steady_clock::now());
    times.add(s);
    transcribe_timings t{};
    t.struct_size = sizeof t;
    transcribe_get_timings(s, &t);
    prefill_ms += ms_between(lead > 0 ? probe.polls[0] : start, probe.polls[lead]) - t.frontend_ms - t.encode_ms;
    // A stopped run's last poll began no pass.
    steps_ms += ms_between(probe.polls[lead], stopped ? probe.polls.back() : returned);
    passes += static_cast<double>(probe.polls.size() - lead - (stopped ? 1 : 0));
  }
  transcribe_session_free(s);
  if (state.error_occurred()) return std::nullopt;
  const double n = static_cast<double>(state.iterations());
  return DecoderRunTimes{.x_realtime = seconds * n / (wall_ms / 1000.0),
                         .frontend_ms = times.frontend_ms / n,
                         .encoder_ms = times.encode_ms / n,
                         .prefill_ms = prefill_ms / n,
                         .per_token_ms = steps_ms / passes,
                         .passes = passes / n};
}

// The entry of `key` in a table of figures measured earlier in the run, if it is there.
template <class Table, class Key>
std::optional<double> measured(const Table& table, const Key& key) {
  if (auto it = table.find(key); it != table.end()) return it->second;
  return std::nullopt;
}

// Registers a benchmark at 1, 2, 4 and 8 threads, in milliseconds of real time.
inline void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Registers a benchmark for each audio length in seconds at 1, 2, 4 and 8 threads.
template <int... Seconds>
void lengths_by_threads(benchmark::internal::Benchmark* b) {
  for (int seconds : {Seconds...}) {
    for (int threads : {1, 2, 4, 8}) b->Args({seconds, threads});
  }
  b->ArgNames({"seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The run's counters: x_realtime, the stage times, ms_per_token, the encoder's and the decoder's
// GFLOP/s (of `encoder_flops` a run and `step_flops` a step) and, where the same run measured
// ggml's own products on their shapes, their shares of those.
inline void set_decoder_run_counters(benchmark::State& state, const DecoderRunTimes& times, double encoder_flops,
                                     double step_flops, std::optional<double> encoder_mulmat,
                                     std::optional<double> decoder_mulmat) {
  state.counters["x_realtime"] = times.x_realtime;
  state.counters["frontend_ms"] = times.frontend_ms;
  state.counters["encoder_ms"] = times.encoder_ms;
  state.counters["prefill_ms"] = times.prefill_ms;
  state.counters["ms_per_token"] = times.per_token_ms;
  const double encoder_gflops = encoder_flops / (times.encoder_ms / 1000.0) / 1e9;
  const double decoder_gflops = step_flops / (times.per_token_ms / 1000.0) / 1e9;
  state.counters["encoder_gflops"] = encoder_gflops;
  state.counters["decoder_gflops"] = decoder_gflops;
  if (encoder_mulmat) {
    state.counters["encoder_mulmat_gflops"] = *encoder_mulmat;
    state.counters["encoder_of_mulmat"] = encoder_gflops / *encoder_mulmat;
  }
  if (decoder_mulmat) {
    state.counters["decoder_mulmat_gflops"] = *decoder_mulmat;
    state.counters["decoder_of_mulmat"] = decoder_gflops / *decoder_mulmat;
  }
}

// Runs `model` as time_decoder_runs does between measurements of the encoder's and the decoder's
// references on the same threads (around), then sets the run counters against those.
inline void count_decoder_runs(benchmark::State& state, transcribe_model* model, int seconds, int threads,
                               size_t tokens, double encoder_flops, double step_flops, ProductsReference& encoder,
                               ProductsReference& decoder) {
  std::optional<DecoderRunTimes> times;
  const auto gflops = around<2>({&encoder, &decoder}, threads, [&] {
    times = time_decoder_runs(state, model, seconds, threads, tokens);
    return times.has_value();
  });
  if (!gflops) return;
  set_decoder_run_counters(state, *times, encoder_flops, step_flops, (*gflops)[0], (*gflops)[1]);
}

}  // namespace engine_bench
