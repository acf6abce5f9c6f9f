#pragma once
// MedASR test models with random weights written by tools/medasr/reference.py, which also computes
// the reference logits and tokens from the same file.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/reference_models.h"

namespace medasr_test {

inline std::string tool() { return engine_test::reference_tool("medasr"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  const std::string c =
      R"({"hidden":32,"n_heads":4,"intermediate":64,"n_layers":2,"conv_kernel":5,"sub_kernel":3,"sub_channels":24,)"
      R"("mels":16,"vocab":24,"seed":3)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

struct Reference {
  int frames = 0, vocab = 0;
  std::vector<int> tokens;  // id, frame pairs
  std::vector<float> logits;
};

// The reference logits and tokens of frame-major features (`frames` frames of num_mels values).
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int frames,
                          Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", features, std::to_string(frames), ".run.txt",
                                       f))
    return false;
  int n = 0;
  f >> ref.frames >> ref.vocab >> n;
  ref.tokens.resize(static_cast<size_t>(n) * 2);
  for (int& v : ref.tokens) f >> v;
  ref.logits.resize(static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.vocab));
  for (float& v : ref.logits) f >> v;
  return static_cast<bool>(f);
}

}  // namespace medasr_test
