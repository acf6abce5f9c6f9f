#pragma once
// Sortformer test models with random weights written by tools/sortformer/reference.py, which also
// computes the reference chunked diarization and the FIFO and cache updates.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sortformer/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace sortformer_test {

inline std::string tool() { return engine_test::reference_tool("sortformer"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// The small geometry of the tests: 32-wide encoder, 16-wide transformer of two layers, four
// speakers, 16 mel bands; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  const std::string c =
      R"({"d_model":32,"n_heads":2,"d_ff":64,"n_layers":2,"kernel":5,"channels":8,"mels":16,"tf_layers":2,)"
      R"("tf_d_model":16,"tf_heads":2,"tf_d_ff":32,"speakers":4,"stream":[6,12,4,6],"seed":2)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// A loaded model and one session on it.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_STATUS_OK;

  explicit Loaded(const std::filesystem::path& path) {
    status = load(path, &model);
    if (status != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;  // more threads only spin at the barriers of these small graphs
    status = transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  transcribe::sortformer::SortformerSession& s() const {
    return *static_cast<transcribe::sortformer::SortformerSession*>(session);
  }
  const transcribe::sortformer::SortformerModel& m() const {
    return *static_cast<const transcribe::sortformer::SortformerModel*>(model);
  }
  transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* p = nullptr) const {
    return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), p);
  }
  std::vector<transcribe_speaker_segment> speaker_segments() const {
    std::vector<transcribe_speaker_segment> out(static_cast<size_t>(transcribe_n_speaker_segments(session)));
    for (size_t i = 0; i < out.size(); ++i) {
      transcribe_speaker_segment_init(&out[i]);
      transcribe_get_speaker_segment(session, static_cast<int>(i), &out[i]);
    }
    return out;
  }
};

// The reference's output probabilities of the features under "chunk,left,right,fifo,spkcache,period"
// (with ",first,overlap,drop" for mode B): N rows of S values.
inline bool reference_diarize(const std::filesystem::path& model, const std::vector<float>& features, int frames,
                              const std::string& settings, int& n, int& s, std::vector<float>& probs) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", features,
                                       std::to_string(frames) + " " + settings, ".probs.txt", f))
    return false;
  f >> n >> s;
  probs.resize(static_cast<size_t>(n) * static_cast<size_t>(s));
  for (float& v : probs) f >> v;
  return static_cast<bool>(f);
}

}  // namespace sortformer_test
