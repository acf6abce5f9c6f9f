#pragma once
// GigaAM test models with random weights written by tools/gigaam/reference.py, which also computes
// the reference features, encoder output and tokens from the same file.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace gigaam_test {

inline std::string tool() { return engine_test::reference_tool("gigaam"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model: CTC or RNN-T head, F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& head, const std::string& extra = "") {
  std::string c = R"({"head":")" + head +
                  R"(","d_model":32,"n_heads":4,"d_ff":64,"n_layers":2,"conv_kernel":5,"subs_kernel":5,"mels":16,)"
                  R"("vocab":20,"pred":16,"joint":24,"seed":3)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

// The reference log-mel features of the samples: num_mels rows of `frames` values.
inline bool reference_features(const std::filesystem::path& model, const std::vector<float>& samples, int& mels,
                               int& frames, std::vector<float>& out) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "features", model, ".samples.f32", samples, "", ".features.txt", f))
    return false;
  f >> mels >> frames;
  out.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
  for (float& v : out) f >> v;
  return static_cast<bool>(f);
}

struct Reference {
  int frames = 0, d_model = 0;
  std::vector<int> tokens;  // id, frame pairs
  std::vector<float> encoder;
};

// The reference encoder output and tokens of the features (num_mels rows of `frames` values).
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int frames,
                          Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", features, std::to_string(frames), ".run.txt",
                                       f))
    return false;
  int n = 0;
  f >> ref.frames >> ref.d_model >> n;
  ref.tokens.resize(static_cast<size_t>(n) * 2);
  for (int& v : ref.tokens) f >> v;
  ref.encoder.resize(static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.d_model));
  for (float& v : ref.encoder) f >> v;
  return static_cast<bool>(f);
}

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

inline transcribe_session* session_of(transcribe_model* model, int threads = 1) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  return transcribe_session_init(model, &sp, &s) == TRANSCRIBE_STATUS_OK ? s : nullptr;
}

}  // namespace gigaam_test
