#pragma once
// The benchmarks' way into a model file: loaded on the CPU, with one session of `threads` threads.
#include <filesystem>

#include "transcribe.h"

namespace parakeet_model_file {

// Fills `model` and then `session`; `session` stays null when either fails, and the caller frees both.
inline void load_session(const std::filesystem::path& path, int threads, transcribe_model** model,
                         transcribe_session** session) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  if (transcribe_model_load_file(path.c_str(), &lp, model) != TRANSCRIBE_STATUS_OK) return;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session_init(*model, &sp, session);
}

}  // namespace parakeet_model_file
