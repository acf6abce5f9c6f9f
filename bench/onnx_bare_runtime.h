#pragma once
// What the ONNX engine benchmarks share for their bare ONNX Runtime runs: their random-weight graphs
// written on the first run, sessions with the options the session layer gives every session,
// tensors over the caller's data, the predicted token of a decoder step, and the test tone both
// sides transcribe.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "onnx/session/session.h"

namespace onnx_bench {

// `folder`, with the graphs that the Python script `maker` writes into it made first unless an
// earlier run made them (they take 0.4 to 1.5 GB: more than a build should write for programs that
// it only compiles). Ends the process when the script fails.
inline std::string written_graphs(const std::string& folder, const std::string& maker) {
  const std::filesystem::path done = std::filesystem::path(folder) / ".written";
  if (!std::filesystem::exists(done)) {
    std::fprintf(stderr, "Writing the benchmark graphs into %s\n", folder.c_str());
    const std::string command = "/usr/bin/python3 '" + maker + "' '" + folder + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "Could not write the benchmark graphs: %s failed\n", maker.c_str());
      std::exit(1);
    }
    std::ofstream{done};
  }
  return folder;
}

inline std::vector<float> audio(std::size_t samples) {
  std::vector<float> x(samples);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
  return x;
}

inline Ort::Session bare_session(const std::string& path) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  options.SetExecutionMode(ORT_PARALLEL);
  options.DisableCpuMemArena();
  return Ort::Session(olvane::onnx::session::environment(), path.c_str(), options);
}

inline Ort::MemoryInfo& cpu() {
  static auto mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  return mem;
}

template <typename T>
Ort::Value view_of(std::vector<T>& data, std::vector<std::int64_t> shape) {
  return Ort::Value::CreateTensor<T>(cpu(), data.data(), data.size(), shape.data(), shape.size());
}

// A float tensor of `shape` owned by the runtime, zero-filled.
inline Ort::Value zeros(std::vector<std::int64_t> shape) {
  Ort::AllocatorWithDefaultOptions alloc;
  auto value = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
  const std::size_t n = value.GetTensorTypeAndShapeInfo().GetElementCount();
  std::fill_n(value.GetTensorMutableData<float>(), n, 0.f);
  return value;
}

// The index of the largest logit in the last row of [.., positions, vocabulary] logits.
inline std::int64_t argmax(const Ort::Value& logits) {
  const auto info = logits.GetTensorTypeAndShapeInfo();
  const auto vocabulary = static_cast<std::size_t>(info.GetShape().back());
  const float* end = logits.GetTensorData<float>() + info.GetElementCount();
  return static_cast<std::int64_t>(std::max_element(end - vocabulary, end) - (end - vocabulary));
}

inline std::vector<const char*> c_names(const std::vector<std::string>& names) {
  std::vector<const char*> out;
  for (const auto& n : names) out.push_back(n.c_str());
  return out;
}

}  // namespace onnx_bench
