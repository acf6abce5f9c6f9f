// The session layer's cost per run against the bare ONNX Runtime call on the same graph: a matrix
// product of one row (64 wide like a small joint step, 640 wide like Parakeet's joint).
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/onnx_bare_runtime.h"
#include "onnx/session/session.h"

namespace ss = olvane::onnx::session;

namespace {

// The width picks the file, so 64 gives matmul64.onnx; a width passed to Arg needs a graph of that
// name in the folder.
std::string graph(int64_t k) { return std::string(VORSALINE_ONNX_GRAPHS) + "/matmul" + std::to_string(k) + ".onnx"; }

// Values cycle through 0.0 to about 0.6 every seven elements, so both benchmarks feed identical
// data for a given width.
std::vector<float> input(int64_t k) {
  std::vector<float> x(static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 0.1f;
  return x;
}

void BM_BareRuntime(benchmark::State& state) {
  const int64_t k = state.range(0);
  // Loading stays outside the loop, so only wrapping the input, the run and reading the output are
  // timed.
  auto session = onnx_bench::bare_session(graph(k));
  auto x = input(k);
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  for (auto _ : state) {
    // The tensor borrows x's memory rather than copying it, so x must outlive each run.
    auto in = onnx_bench::view_of(x, {1, k});
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>()[0]);
  }
}

void BM_SessionLayer(benchmark::State& state) {
  const int64_t k = state.range(0);
  auto session = ss::create_session(graph(k));
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  auto x = input(k);
  const std::array<int64_t, 2> shape{1, k};
  for (auto _ : state) {
    auto in = ss::make_tensor<float>(x, shape);
    // The entry holds a pointer to the tensor, so `in` has to stay alive until run returns.
    const std::array<ss::NamedValue, 1> inputs{ss::NamedValue{"x", &*in}};
    auto out = session->run(inputs);
    auto y = out->take("y");
    auto view = ss::tensor_view<float>(*y, "y");
    // Using one output element keeps the compiler from discarding the read.
    benchmark::DoNotOptimize(view->data[0]);
  }
}

}  // namespace

// Both benchmarks take the same widths, so their times compare pairwise.
BENCHMARK(BM_BareRuntime)->Arg(64)->Arg(640);
BENCHMARK(BM_SessionLayer)->Arg(64)->Arg(640);
BENCHMARK_MAIN();
