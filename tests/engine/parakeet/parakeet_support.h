#pragma once
// Parakeet test models with random weights, written by tools/parakeet/reference.py (which also
// computes the reference encoder output and tokens from the same file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/reference_models.h"
#include "tests/support/fixtures.h"

namespace parakeet_test {

inline std::string reference_tool() { return (vorsaline::testing::source_dir() / "tools/parakeet/reference.py").string(); }

// Writes each (name, JSON config) model in one run of the tool; false when the tool failed.
inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(reference_tool(), dir, models);
}

// Writes CONFIG (JSON) and the model; empty path when the tool failed.
inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  if (!make_models(dir, {{name, config}})) return {};
  return dir / (name + ".gguf");
}

struct Reference {
  int frames = 0, d_model = 0;
  std::vector<int> tokens;  // id, frame, duration triples
  std::vector<float> encoder;
};

// Reads the tool's answer: "T D n", the n tokens' triples, then T rows of D encoder values.
inline bool read_reference(const std::filesystem::path& out, Reference& ref) {
  std::ifstream in(out);
  int n_tokens = 0;
  in >> ref.frames >> ref.d_model >> n_tokens;
  ref.tokens.resize(static_cast<size_t>(n_tokens) * 3);
  for (int& v : ref.tokens) in >> v;
  ref.encoder.resize(static_cast<size_t>(ref.frames) * ref.d_model);
  for (float& v : ref.encoder) in >> v;
  return static_cast<bool>(in);
}

inline void write_features(const std::filesystem::path& path, const std::vector<float>& features) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(features.data()), static_cast<std::streamsize>(features.size() * 4));
}

// The whole-input reference, or with a chunk plan ("W,drop,N ..."), that of a cache-aware stream.
inline bool run_reference(const std::filesystem::path& model, const std::vector<float>& features, int n_frames,
                          Reference& ref, const std::string& plan = {}) {
  const auto feat = model.parent_path() / (model.stem().string() + ".features.f32");
  const auto out = model.parent_path() / (model.stem().string() + ".reference.txt");
  write_features(feat, features);
  const std::string cmd = "/usr/bin/python3 " + reference_tool() + (plan.empty() ? " run " : " stream ") +
                          model.string() + " " + feat.string() + " " + std::to_string(n_frames) + " " +
                          (plan.empty() ? "" : "\"" + plan + "\" ") + out.string();
  return std::system(cmd.c_str()) == 0 && read_reference(out, ref);
}

// The reference of a buffered stream's windows: `features` holds each window's features in turn,
// and the plan one "FRAMES,L,C,R,VALID,SKIP,COUNT" per window.
inline bool run_buffered_reference(const std::filesystem::path& model, const std::vector<float>& features,
                                   const std::string& plan, Reference& ref) {
  const auto feat = model.parent_path() / (model.stem().string() + ".windows.f32");
  const auto out = model.parent_path() / (model.stem().string() + ".buffered.txt");
  write_features(feat, features);
  const std::string cmd = "/usr/bin/python3 " + reference_tool() + " buffered " + model.string() + " " +
                          feat.string() + " \"" + plan + "\" " + out.string();
  return std::system(cmd.c_str()) == 0 && read_reference(out, ref);
}

// The largest difference against the largest reference value.
inline double relative_difference(const std::vector<float>& got, const std::vector<float>& want) {
  return engine_test::relative_difference(got.data(), want.data(), std::min(got.size(), want.size()));
}

// A second of something speech-like: a few gliding harmonics under a syllable envelope, plus noise.
inline std::vector<float> test_signal(int n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double f0 = 120.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v) + noise(rng);
  }
  return x;
}

}  // namespace parakeet_test
