#pragma once
// SenseVoice test models with random weights, written by tools/sensevoice/reference.py (which also
// computes the reference log-probabilities and SANM layer outputs from the same file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/reference_models.h"
#include "tests/support/fixtures.h"
#include "transcribe.h"

namespace sensevoice_test {

inline std::string tool() { return (vorsaline::testing::source_dir() / "tools/sensevoice/reference.py").string(); }

// A small geometry: 8 mels x LFR 7, width 32, three main and two further layers.
inline std::string config(const std::string& extra = {}) {
  return R"({"d_model":32,"n_heads":4,"d_ff":64,"n_blocks":3,"tp_blocks":2,"kernel":5,"mels":8,"lfr_m":7,"lfr_n":6,
             "pieces":20,"seed":3)" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

// Writes each (name, JSON config) model in one run of the tool; false when the tool failed.
inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline void write_f32(const std::filesystem::path& path, const float* data, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * 4));
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<float> out(static_cast<size_t>(in.tellg()) / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return out;
}

struct Reference {
  int rows = 0, vocab = 0;
  std::vector<int> ids;
  std::vector<float> log_probs;
};

// The reference encoder on `frames` LFR rows of features behind the prompt rows lid, 1, 2, textnorm.
inline bool run_reference(const std::filesystem::path& model, const std::vector<float>& features, int frames, int lid,
                          int textnorm, Reference& ref) {
  const auto feat = model.parent_path() / (model.stem().string() + ".features.f32");
  const auto out = model.parent_path() / (model.stem().string() + ".reference.txt");
  write_f32(feat, features.data(), features.size());
  const std::string cmd = "/usr/bin/python3 " + tool() + " run " + model.string() + " " + feat.string() + " " +
                          std::to_string(frames) + " " + std::to_string(lid) + " " + std::to_string(textnorm) + " " +
                          out.string();
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(out);
  int n = 0;
  in >> ref.rows >> ref.vocab >> n;
  ref.ids.resize(static_cast<size_t>(n));
  for (int& id : ref.ids) in >> id;
  ref.log_probs.resize(static_cast<size_t>(ref.rows) * static_cast<size_t>(ref.vocab));
  for (float& v : ref.log_probs) in >> v;
  return static_cast<bool>(in);
}

using engine_test::relative_difference;

// Something speech-like: gliding harmonics under a syllable envelope, plus a little noise.
inline std::vector<float> test_signal(int n, unsigned seed = 7) {
  std::vector<float> x(static_cast<size_t>(n));
  uint32_t state = seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double f0 = 120.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    state = state * 1664525u + 1013904223u;
    x[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v + 0.01 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5));
  }
  return x;
}

// A model loaded on the CPU with one session.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_STATUS_OK;

  explicit Loaded(const std::filesystem::path& path, int threads = 2) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    status = transcribe_model_load_file(path.string().c_str(), &lp, &model);
    if (status != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    status = transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

}  // namespace sensevoice_test
