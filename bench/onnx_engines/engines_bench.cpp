// The SenseVoice, GigaAM, Canary and Cohere engines' whole transcription of 10 s against bare ONNX
// Runtime runs of the same graphs and inputs (random int8 weights with the matrix work of the
// published models, written by make_graphs.py). Each iteration times the engine and the bare runs
// one after the other, taking turns at going first; the counters are their medians (ours_ms,
// bare_ms) and ours over bare (ratio). The features that SenseVoice and GigaAM compute on the host
// are computed once for the bare runs, outside the timing, so they count against the engine. The
// bare Canary loop feeds the decoder's states straight back; the bare Cohere loop has the runtime
// write each step's caches into the pair of tensors the step before read, as far as the runtime
// lets a caller keep its outputs' memory. The logits of these graphs fix every token, so both
// sides decode the same count before the end token.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/onnx_bare_runtime.h"
#include "onnx/canary/canary.h"
#include "onnx/cohere/cohere.h"
#include "onnx/features/lfr.h"
#include "onnx/features/mel.h"
#include "onnx/gigaam/gigaam.h"
#include "onnx/sense_voice/sense_voice.h"

namespace ol = olvane::onnx;

namespace {

using namespace onnx_bench;

constexpr std::size_t kSamples = 160000;  // 10 s
// The tokens every decoder run of make_graphs.py's graphs emits before the end token.
constexpr std::size_t kTokens = 40;

std::string dir(const char* engine) { return written_graphs(VORSALINE_ONNX_ENGINES_BENCH_GRAPHS, VORSALINE_ONNX_ENGINES_BENCH_MAKER) + "/" + engine; }

// The words of a text (each token of these graphs is one).
std::size_t words(std::string_view text) {
  std::size_t n = 0;
  bool inside = false;
  for (char c : text) {
    if (c != ' ' && !inside) ++n;
    inside = c != ' ';
  }
  return n;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

// A run returns an error text, empty when it went well.
using Run = std::function<std::string()>;

// Times `ours` and `bare` once per iteration, taking turns at going first, after one untimed run
// of each (the runtime's first run of a session sets up its kernels; the bare one goes first, so
// that it can tell the engine's what to expect).
void interleaved(benchmark::State& state, const Run& ours, const Run& bare) {
  for (const Run* run : {&bare, &ours})
    if (auto error = (*run)(); !error.empty()) return state.SkipWithError(error.c_str());
  std::vector<double> ours_ms, bare_ms;
  bool ours_first = true;
  for (auto _ : state) {
    for (const bool mine : {ours_first, !ours_first}) {
      const auto start = std::chrono::steady_clock::now();
      auto error = mine ? ours() : bare();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        break;
      }
      (mine ? ours_ms : bare_ms).push_back(ms);
    }
    ours_first = !ours_first;
  }
  if (ours_ms.empty() || bare_ms.size() != ours_ms.size()) return;
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["ratio"] = median(ours_ms) / median(bare_ms);
}

// The bare side: the runtime's own error text, when it throws.
Run bare_run(std::function<std::string()> body) {
  return [body = std::move(body)]() -> std::string {
    try {
      return body();
    } catch (const Ort::Exception& e) {
      return e.what();
    }
  };
}

std::string tokens_error(const char* side, std::size_t got, std::size_t expected) {
  return got == expected ? std::string() : fmt::format("{} decoded {} tokens, expected {}", side, got, expected);
}

void BM_SenseVoice(benchmark::State& state) {
  auto model = ol::sense_voice::load(dir("sense_voice"));
  if (!model) return state.SkipWithError(model.error().message().c_str());
  const auto x = audio(kSamples);
  auto stacked = olvane::features::lfr::apply_lfr(
      olvane::features::mel::compute(x, ol::sense_voice::mel_config(model->normalize_samples)), model->lfr_window_size,
      model->lfr_window_shift);
  if (auto ok = olvane::features::lfr::apply_cmvn(stacked, model->neg_mean, model->inv_stddev); !ok)
    return state.SkipWithError(ok.error().c_str());
  const auto rows = static_cast<std::int64_t>(stacked.rows), cols = static_cast<std::int64_t>(stacked.cols);
  auto session = bare_session(dir("sense_voice") + "/model.int8.onnx");
  std::vector<std::int32_t> length{static_cast<std::int32_t>(rows)}, language{model->languages.at("en")},
      text_norm{model->with_itn};
  // Every other output frame a token, the first four of them tags.
  const std::size_t expected = (static_cast<std::size_t>(rows) + 4 + 1) / 2 - ol::sense_voice::kTagTokens;
  interleaved(
      state,
      [&] {
        auto out = ol::sense_voice::transcribe(*model, x, "en", true);
        if (!out) return out.error().message();
        return tokens_error("the engine", out->segments ? out->segments->size() : 0, expected);
      },
      bare_run([&] {
        std::array<Ort::Value, 4> in{view_of(stacked.data, {1, rows, cols}), view_of(length, {1}),
                                     view_of(language, {1}), view_of(text_norm, {1})};
        const char* in_names[] = {"x", "x_length", "language", "text_norm"};
        const char* out_names[] = {"logits"};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in.data(), in.size(), out_names, 1);
        benchmark::DoNotOptimize(out[0].GetTensorData<float>());
        return std::string();
      }));
}

void BM_GigaAm(benchmark::State& state) {
  auto model = ol::gigaam::load(dir("gigaam"));
  if (!model) return state.SkipWithError(model.error().message().c_str());
  const auto x = audio(kSamples);
  const auto mel = olvane::features::mel::compute(x, model->mel);
  std::vector<float> band_major(mel.data.size());
  for (std::size_t t = 0; t < mel.rows; ++t)
    for (std::size_t b = 0; b < mel.cols; ++b) band_major[b * mel.rows + t] = mel.data[t * mel.cols + b];
  std::vector<std::int64_t> frames{static_cast<std::int64_t>(mel.rows)};
  auto session = bare_session(dir("gigaam") + "/model.int8.onnx");
  std::size_t expected = 0;
  interleaved(
      state,
      [&] {
        auto out = ol::gigaam::transcribe(*model, x);
        if (!out) return out.error().message();
        return tokens_error("the engine", words(out->text), expected);
      },
      bare_run([&] {
        std::array<Ort::Value, 2> in{view_of(band_major, {1, static_cast<std::int64_t>(mel.cols), frames[0]}),
                                     view_of(frames, {1})};
        const char* in_names[] = {"features", "feature_lengths"};
        const char* out_names[] = {"log_probs"};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in.data(), in.size(), out_names, 1);
        // every other output frame a token
        expected = (static_cast<std::size_t>(out[0].GetTensorTypeAndShapeInfo().GetShape()[1]) + 1) / 2;
        return std::string();
      }));
}

void BM_Canary(benchmark::State& state) {
  auto model = ol::canary::load(dir("canary"));
  if (!model) return state.SkipWithError(model.error().message().c_str());
  auto x = audio(kSamples);
  auto prompt = ol::canary::vocab::prompt_tokens(model->vocab, "en", "en", true, false);
  if (!prompt) return state.SkipWithError(prompt.error().message().c_str());
  auto preprocessor = bare_session(dir("canary") + "/nemo128.onnx");
  auto encoder = bare_session(dir("canary") + "/encoder-model.int8.onnx");
  auto decoder = bare_session(dir("canary") + "/decoder-model.int8.onnx");
  auto mems_shape = model->decoder.input("decoder_mems")->shape;
  mems_shape[2] = 0;
  interleaved(
      state,
      [&] {
        auto out = ol::canary::transcribe(*model, x, "en", std::nullopt, true, true, 1024);
        if (!out) return out.error().message();
        return tokens_error("the engine", words(out->text), kTokens);
      },
      bare_run([&] {
        std::vector<std::int64_t> n{static_cast<std::int64_t>(x.size())};
        std::array<Ort::Value, 2> wave{view_of(x, {1, n[0]}), view_of(n, {1})};
        const char* pre_in[] = {"waveforms", "waveforms_lens"};
        const char* pre_out[] = {"features", "features_lens"};
        auto features = preprocessor.Run(Ort::RunOptions{nullptr}, pre_in, wave.data(), 2, pre_out, 2);
        const char* enc_in[] = {"audio_signal", "length"};
        const char* enc_out[] = {"encoder_embeddings", "encoder_mask"};
        auto encoded = encoder.Run(Ort::RunOptions{nullptr}, enc_in, features.data(), 2, enc_out, 2);
        const char* dec_in[] = {"input_ids", "encoder_embeddings", "encoder_mask", "decoder_mems"};
        const char* dec_out[] = {"logits", "decoder_hidden_states"};
        Ort::Value mems = zeros(mems_shape);
        std::vector<std::int64_t> fed = *prompt;
        std::size_t decoded = 0;
        while (true) {
          auto ids = view_of(fed, {1, static_cast<std::int64_t>(fed.size())});
          std::array<const OrtValue*, 4> raw{ids, encoded[0], encoded[1], mems};
          auto out = decoder.Run(Ort::RunOptions{nullptr}, dec_in, reinterpret_cast<const Ort::Value*>(raw.data()), 4,
                                 dec_out, 2);
          const auto next = argmax(out[0]);
          if (next == model->vocab.eos_id) break;
          ++decoded;
          fed.assign(1, next);
          mems = std::move(out[1]);
        }
        return tokens_error("the bare loop", decoded, kTokens);
      }));
}

void BM_Cohere(benchmark::State& state) {
  auto model = ol::cohere::load(dir("cohere"));
  if (!model) return state.SkipWithError(model.error().message().c_str());
  auto x = audio(kSamples);
  const std::array<std::string, 9> texts{"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
                                         "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
  const auto prompt = ol::cohere::prompt_tokens(*model, texts);
  auto encoder = bare_session(dir("cohere") + "/cohere-encoder.int8.onnx");
  auto decoder = bare_session(dir("cohere") + "/cohere-decoder.int8.onnx");
  const std::vector<std::int64_t> cache(ol::cohere::kCacheShape.begin(), ol::cohere::kCacheShape.end());
  interleaved(
      state,
      [&] {
        auto out = ol::cohere::transcribe(*model, x, "en");
        if (!out) return out.error().message();
        return tokens_error("the engine", words(out->text), kTokens);
      },
      bare_run([&] {
        auto wave = view_of(x, {1, static_cast<std::int64_t>(x.size())});
        const char* enc_in[] = {"audio"};
        const char* enc_out[] = {"n_layer_cross_k", "n_layer_cross_v"};
        auto cross = encoder.Run(Ort::RunOptions{nullptr}, enc_in, &wave, 1, enc_out, 2);
        const char* dec_in[] = {"tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache", "n_layer_cross_k",
                                "n_layer_cross_v", "offset"};
        const char* dec_out[] = {"logits", "out_n_layer_self_k_cache", "out_n_layer_self_v_cache"};
        // Each step writes the caches into the pair the previous step read.
        std::array<Ort::Value, 2> self_k{zeros(cache), zeros(cache)}, self_v{zeros(cache), zeros(cache)};
        std::vector<std::int64_t> fed(prompt.begin(), prompt.end()), offset{0};
        std::size_t decoded = 0;
        for (std::size_t now = 0;; now = 1 - now) {
          auto tokens = view_of(fed, {1, static_cast<std::int64_t>(fed.size())});
          auto position = view_of(offset, {});
          std::array<const OrtValue*, 6> raw{tokens, self_k[now], self_v[now], cross[0], cross[1], position};
          std::array<Ort::Value, 3> out{Ort::Value(nullptr), std::move(self_k[1 - now]), std::move(self_v[1 - now])};
          decoder.Run(Ort::RunOptions{nullptr}, dec_in, reinterpret_cast<const Ort::Value*>(raw.data()), 6, dec_out,
                      out.data(), 3);
          self_k[1 - now] = std::move(out[1]);
          self_v[1 - now] = std::move(out[2]);
          const auto next = argmax(out[0]);
          if (next == model->eos_id) break;
          ++decoded;
          offset[0] += static_cast<std::int64_t>(fed.size());
          fed.assign(1, next);
        }
        return tokens_error("the bare loop", decoded, kTokens);
      }));
}

}  // namespace

BENCHMARK(BM_SenseVoice)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GigaAm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Canary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Cohere)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
