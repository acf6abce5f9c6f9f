#pragma once
// One run of a model file through the wrapper, as one comparable text: its raw text and every
// token id; an error's display text (with what failed first) when the run could not be made.
#include <string>
#include <vector>

#include "wrapper/stenari.h"

namespace engine_test {

inline std::string run_signature(const std::string& path, const std::vector<float>& pcm, int threads,
                                 stenari::Backend backend = stenari::Backend::cpu) {
  auto model = stenari::Model::load(path, backend);
  if (!model) return "load: " + model.error().display();
  auto session = model->create_session(threads);
  if (!session) return "session: " + session.error().display();
  stenari::RunParams rp;
  if (model->architecture() == "whisper") {
    rp.whisper = stenari::WhisperOptions{};
    rp.whisper->temperature_increment = 0.0f;  // one attempt per window keeps the runs short
    rp.whisper->seed = 1;
  }
  auto t = session->run(pcm, rp);
  if (!t) return "run: " + t.error().display();
  std::string s = t->text + "|" + t->raw_text + "|";
  for (const auto& token : t->tokens) s += std::to_string(token.id) + ",";
  return s;
}

// Whether a signature is one of a run that failed.
inline bool failed(const std::string& signature) {
  return signature.starts_with("load: ") || signature.starts_with("session: ") || signature.starts_with("run: ");
}

}  // namespace engine_test
