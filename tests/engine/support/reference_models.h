#pragma once
// Test models written by a family's numpy reference tool (tools/<family>/reference.py make).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {

// Writes each (name, JSON config) model into `dir` as name.gguf in one run of `tool`; false when
// the tool failed.
inline bool make_reference_models(const std::string& tool, const std::filesystem::path& dir,
                                  const std::vector<std::pair<std::string, std::string>>& models) {
  std::string cmd = "/usr/bin/python3 " + tool + " make";
  for (const auto& [name, config] : models) {
    const auto cfg = dir / (name + ".json");
    std::ofstream(cfg) << config;
    cmd += " " + cfg.string() + " " + (dir / (name + ".gguf")).string();
  }
  return std::system(cmd.c_str()) == 0;
}

// The largest difference of n values against the largest reference value.
inline double relative_difference(const float* got, const float* want, size_t n) {
  double max_diff = 0.0, max_ref = 0.0;
  for (size_t i = 0; i < n; ++i) {
    max_diff = std::max(max_diff, std::fabs(static_cast<double>(got[i]) - want[i]));
    max_ref = std::max(max_ref, static_cast<double>(std::fabs(want[i])));
  }
  return max_ref > 0.0 ? max_diff / max_ref : max_diff;
}

}  // namespace engine_test
