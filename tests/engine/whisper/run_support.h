/*
 * Builds repeatable 16 kHz test audio and owns the C handles that runs on fixture models need. A
 * test constructs Loaded, checks that session is not null because a failed load leaves it so,
 * passes samples from audio to run, and reads results through the session handle or the engine's
 * own state through ws.
 */
#pragma once
// A Whisper test model loaded through the C interface with one session, and audio to feed it.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "transcribe.h"
#include "whisper/model.h"

namespace whisper_run_test {

inline std::string run_model(const std::string& name) {
  return vorsaline::testing::fixture_path("engine/whisper/" + name).string();
}

// Tones and a little noise, 16 kHz.
inline std::vector<float> audio(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  // The noise state restarts from the same value on every call, so equal lengths give equal
  // samples and a shorter take is the start of a longer one.
  uint32_t x = 12345;
  for (size_t i = 0; i < pcm.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 40 * std::sin(t)) * t) +
                                0.05 * (static_cast<double>(x >> 8) / 16777216.0 - 0.5));
  }
  return pcm;
}

class Loaded {
 public:
  explicit Loaded(const std::string& name, int n_threads = 1) {
    if (transcribe_model_load_file(run_model(name).c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    // The session is freed first because it refers to the model.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  transcribe::whisper::WhisperSession& ws() const { return *static_cast<transcribe::whisper::WhisperSession*>(session); }
  transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params) const {
    return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), params);
  }

  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
};

}  // namespace whisper_run_test
