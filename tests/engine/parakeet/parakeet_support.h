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

inline std::string reference_tool() { return engine_test::reference_tool("parakeet"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(reference_tool(), dir, models);
}

using engine_test::test_signal;

// Writes CONFIG (JSON) and the model; empty path when the tool failed.
inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(reference_tool(), dir, name, config);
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
  engine_test::write_f32(path, features.data(), features.size());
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

}  // namespace parakeet_test
