// The Moonshine engines' transcription of 10 s against bare ONNX Runtime runs of the same graphs
// and inputs (random weights with the matrix work of the published base models, written by
// make_graphs.py). The bare loops feed the runtime's cache outputs straight back, as the engines do;
// the logits of these graphs fix every next token, so both decode to the same cap.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/onnx_bare_runtime.h"
#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"
#include "onnx/session/session.h"

namespace ms = olvane::onnx::moonshine;
namespace ss = olvane::onnx::session;

namespace {

using namespace onnx_bench;

// Pairs each engine's load and transcribe calls with a hand-written loop that opens the graph
// sessions itself. Models, sessions and audio are set up before the timed loop, so an iteration
// covers transcription alone. The first bare loop encodes all the samples once and then decodes
// token by token. The second passes the samples chunk by chunk through a frontend that carries
// state, then through encoder, adapter and cross_kv once each before its token loop. Every
// iteration rebuilds its caches and starts again from token 1, so no state leaks from one to the
// next.
constexpr std::size_t kSamples = 160000;  // 10 s
// The shapes below depend on these agreeing: 8 heads of 52 make the 416 that the streaming loop
// uses as kWidth.
constexpr int kLayers = 8, kHeads = 8, kHeadDim = 52;

std::string dir(const char* kind) { return written_graphs(VORSALINE_MOONSHINE_BENCH_GRAPHS, VORSALINE_MOONSHINE_BENCH_MAKER) + "/" + kind; }

void BM_MoonshineEngine(benchmark::State& state) {
  auto model = ms::model::load(dir("base"), 7);
  if (!model) return state.SkipWithError(model.error().message().c_str());
  const auto x = audio(kSamples);
  for (auto _ : state) {
    auto out = ms::model::transcribe(*model, x);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->text.data());
  }
}

void BM_MoonshineBareRuntime(benchmark::State& state) {
  auto encoder = bare_session(dir("base") + "/encoder_model.onnx");
  auto decoder = bare_session(dir("base") + "/decoder_model_merged.onnx");
  std::vector<std::string> past, present;
  // Four names per layer, 32 in all, pushed in the same order to both lists. The outputs have
  // logits in front, so past[j] pairs with result[1 + j]: j = 2 is past_key_values.0.encoder.key
  // and comes back as result[3].
  for (int i = 0; i < kLayers; ++i)
    for (const char* kind : {"decoder", "encoder"})
      for (const char* kv : {"key", "value"}) {
        past.push_back(fmt::format("past_key_values.{}.{}.{}", i, kind, kv));
        present.push_back(fmt::format("present.{}.{}.{}", i, kind, kv));
      }
  std::vector<std::string> in_names{"input_ids", "encoder_hidden_states", "use_cache_branch"};
  in_names.insert(in_names.end(), past.begin(), past.end());
  std::vector<std::string> out_names{"logits"};
  out_names.insert(out_names.end(), present.begin(), present.end());
  const auto ins = c_names(in_names), outs = c_names(out_names);
  // The 7 is the value the engine benchmark passes to load; change both together, or the two loops
  // may stop at different lengths.
  const std::size_t cap = ms::model::max_length(kSamples, 7);
  auto x = audio(kSamples);
  for (auto _ : state) {
    auto samples = view_of(x, {1, static_cast<std::int64_t>(x.size())});
    const char* enc_in[] = {"input_values"};
    const char* enc_out[] = {"last_hidden_state"};
    auto hidden = std::move(encoder.Run(Ort::RunOptions{nullptr}, enc_in, &samples, 1, enc_out, 1)[0]);
    std::vector<Ort::Value> cache;
    // A first dimension of 0 gives tensors without elements: the decoder needs every cache input
    // bound even on step 0, when nothing has been cached yet.
    for (std::size_t j = 0; j < past.size(); ++j) cache.push_back(zeros({0, kHeads, 1, kHeadDim}));
    std::vector<std::int64_t> token{1};
    for (std::size_t step = 0; step < cap; ++step) {
      // False on step 0 only, while the cache is still empty. The tensor made from it borrows this
      // storage, so the array has to live until Run returns.
      std::array<bool, 1> flag{step > 0};
      std::vector<Ort::Value> inputs;
      inputs.push_back(view_of(token, {1, 1}));
      // An empty placeholder that keeps the positions in line with in_names; the real value is
      // taken from hidden below, which stays owned outside the loop for the next step.
      inputs.push_back(Ort::Value(nullptr));
      inputs.push_back(Ort::Value::CreateTensor<bool>(cpu(), flag.data(), 1, std::array<std::int64_t, 1>{1}.data(), 1));
      // Run takes a contiguous array of Ort::Value, and each of those holds just one OrtValue
      // pointer, so borrowed handles can stand in for it without moving hidden or the cache away.
      // The order must follow in_names: 3 inputs, then the 32 cache entries.
      std::vector<const OrtValue*> raw{inputs[0], hidden, inputs[2]};
      for (auto& c : cache) raw.push_back(c);
      auto result = decoder.Run(Ort::RunOptions{nullptr}, ins.data(), reinterpret_cast<const Ort::Value*>(raw.data()),
                                raw.size(), outs.data(), outs.size());
      const auto next = argmax(result[0]);
      if (next == ms::model::kEndToken) break;
      token[0] = next;
      // Step 0 fills all 32 entries; later steps replace only the 16 decoder ones and keep the
      // encoder ones from step 0, as the hidden states they are computed with do not change during
      // the loop.
      for (std::size_t j = 0; j < cache.size(); ++j)
        if (step == 0 || past[j].find(".encoder.") == std::string::npos) cache[j] = std::move(result[1 + j]);
    }
    benchmark::DoNotOptimize(token[0]);
  }
}

void BM_StreamingEngine(benchmark::State& state) {
  auto model = ms::streaming::load(dir("streaming"), ss::Quantization::none, 0);
  if (!model) return state.SkipWithError(model.error().message().c_str());
  const auto x = audio(kSamples);
  for (auto _ : state) {
    auto out = ms::streaming::transcribe(*model, x);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->text.data());
  }
}

void BM_StreamingBareRuntime(benchmark::State& state) {
  const std::string d = dir("streaming");
  auto frontend = bare_session(d + "/frontend.onnx"), encoder = bare_session(d + "/encoder.onnx"),
       adapter = bare_session(d + "/adapter.onnx"), cross_kv = bare_session(d + "/cross_kv.onnx"),
       decoder = bare_session(d + "/decoder_kv.onnx");
  constexpr std::int64_t kWidth = 416, kC1 = 832;
  const char* fe_in[] = {"audio_chunk", "sample_buffer", "sample_len", "conv1_buffer", "conv2_buffer", "frame_count"};
  const char* fe_out[] = {"features", "sample_buffer_out", "sample_len_out", "conv1_buffer_out", "conv2_buffer_out",
                          "frame_count_out"};
  const char* dec_in[] = {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
  const char* dec_out[] = {"logits", "out_k_self", "out_v_self"};
  const std::size_t cap = ms::streaming::max_tokens(kSamples, ms::streaming::kDefaultMaxSeqLen);
  auto x = audio(kSamples);
  for (auto _ : state) {
    // Zeroed anew in each iteration, since the frontend state must not carry over from the
    // previous pass over the same audio.
    std::vector<float> buffer(79, 0.f), conv1(4 * kWidth, 0.f), conv2(4 * kC1, 0.f), features;
    std::vector<std::int64_t> len{0}, count{0};
    std::vector<Ort::Value> fe_state;
    fe_state.push_back(view_of(buffer, {1, 79}));
    fe_state.push_back(view_of(len, {1}));
    fe_state.push_back(view_of(conv1, {1, kWidth, 4}));
    fe_state.push_back(view_of(conv2, {1, kC1, 4}));
    fe_state.push_back(view_of(count, {1}));
    for (std::size_t at = 0; at < x.size(); at += ms::streaming::kChunkSamples) {
      // The last chunk is cut to the samples that remain, so the tensor never reaches past the end
      // of x.
      const auto n = static_cast<std::int64_t>(std::min(ms::streaming::kChunkSamples, x.size() - at));
      std::array<std::int64_t, 2> shape{1, n};
      auto chunk = Ort::Value::CreateTensor<float>(cpu(), x.data() + at, static_cast<std::size_t>(n), shape.data(), 2);
      // The chunk comes first and the five state tensors follow in the order of fe_in.
      std::vector<const OrtValue*> raw{chunk};
      for (auto& s : fe_state) raw.push_back(s);
      auto out = frontend.Run(Ort::RunOptions{nullptr}, fe_in, reinterpret_cast<const Ort::Value*>(raw.data()), 6, fe_out, 6);
      const float* f = out[0].GetTensorData<float>();
      // Copied out because the output tensors of this chunk are gone after the loop body, while
      // the encoder needs the features of all chunks in one piece.
      features.insert(features.end(), f, f + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
      // State output 1 + j feeds state input 1 + j of the next chunk, so fe_in and fe_out must
      // list the states in the same order.
      for (std::size_t j = 0; j < 5; ++j) fe_state[j] = std::move(out[1 + j]);
    }
    // Features lie flat, 416 floats to a frame: 41600 floats would make 100 frames.
    const auto frames = static_cast<std::int64_t>(features.size()) / kWidth;
    auto window = view_of(features, {1, frames, kWidth});
    const char* enc_in[] = {"features"};
    const char* enc_out[] = {"encoded"};
    auto encoded = std::move(encoder.Run(Ort::RunOptions{nullptr}, enc_in, &window, 1, enc_out, 1)[0]);
    std::vector<std::int64_t> pos{0};
    std::array<Ort::Value, 2> ad{std::move(encoded), view_of(pos, {1})};
    const char* ad_in[] = {"encoded", "pos_offset"};
    const char* ad_out[] = {"memory"};
    auto memory = std::move(adapter.Run(Ort::RunOptions{nullptr}, ad_in, ad.data(), 2, ad_out, 1)[0]);
    const char* kv_in[] = {"memory"};
    const char* kv_out[] = {"k_cross", "v_cross"};
    // Computed once per take; the decoder steps below only borrow both tensors.
    auto cross = cross_kv.Run(Ort::RunOptions{nullptr}, kv_in, &memory, 1, kv_out, 2);
    // The fourth dimension is 0, so both start without elements, and each step's outputs replace
    // them whole.
    Ort::Value k_self = zeros({kLayers, 1, kHeads, 0, kHeadDim}), v_self = zeros({kLayers, 1, kHeads, 0, kHeadDim});
    std::vector<std::int64_t> token{1};
    for (std::size_t step = 0; step < cap; ++step) {
      auto token_value = view_of(token, {1, 1});
      std::array<const OrtValue*, 5> raw{token_value, k_self, v_self, cross[0], cross[1]};
      auto out = decoder.Run(Ort::RunOptions{nullptr}, dec_in, reinterpret_cast<const Ort::Value*>(raw.data()), 5, dec_out, 3);
      const auto next = argmax(out[0]);
      // Leaves before the token and cache are updated, so token[0] keeps the last token before the
      // end.
      if (next == 2) break;
      token[0] = next;
      k_self = std::move(out[1]);
      v_self = std::move(out[2]);
    }
    benchmark::DoNotOptimize(token[0]);
  }
}

}  // namespace

// A fixed count of five keeps the library from choosing its own, so each engine and its bare loop
// average over equally many transcriptions.
BENCHMARK(BM_MoonshineEngine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MoonshineBareRuntime)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamingEngine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamingBareRuntime)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
