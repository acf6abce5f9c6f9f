#pragma once
// SenseVoice test models with random weights, written by tools/sensevoice/reference.py (which also
// computes the reference log-probabilities and SANM layer outputs from the same file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace sensevoice_test {

inline std::string tool() { return engine_test::reference_tool("sensevoice"); }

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

using engine_test::read_f32;
using engine_test::write_f32;

struct Reference {
  int rows = 0, vocab = 0;
  std::vector<int> ids;
  std::vector<float> log_probs;
};

// The reference encoder on `frames` LFR rows of features behind the prompt rows lid, 1, 2, textnorm.
inline bool run_reference(const std::filesystem::path& model, const std::vector<float>& features, int frames, int lid,
                          int textnorm, Reference& ref) {
  std::ifstream in;
  if (!engine_test::run_reference_tool(
          tool(), "run", model, ".features.f32", features,
          std::to_string(frames) + " " + std::to_string(lid) + " " + std::to_string(textnorm), ".reference.txt", in))
    return false;
  int n = 0;
  in >> ref.rows >> ref.vocab >> n;
  ref.ids.resize(static_cast<size_t>(n));
  for (int& id : ref.ids) in >> id;
  ref.log_probs.resize(static_cast<size_t>(ref.rows) * static_cast<size_t>(ref.vocab));
  for (float& v : ref.log_probs) in >> v;
  return static_cast<bool>(in);
}

using engine_test::relative_difference;
using engine_test::test_signal;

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
