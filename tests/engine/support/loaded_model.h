// A model loaded on the CPU and one session of it, for the families' tests: the family's model and
// session records are reached through m() and s().
#pragma once

#include <filesystem>
#include <memory>

#include "transcribe.h"

namespace engine_test {

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

template <class Model, class Session>
struct LoadedModel {
  std::unique_ptr<transcribe_model, ModelDeleter> model;
  std::unique_ptr<transcribe_session, SessionDeleter> session;
  transcribe_status status = TRANSCRIBE_STATUS_OK;

  Model& m() const { return *static_cast<Model*>(model.get()); }
  Session& s() const { return *static_cast<Session*>(session.get()); }
};

inline transcribe_status load_on_cpu(const std::filesystem::path& path, transcribe_model** out) {
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  p.backend = TRANSCRIBE_BACKEND_CPU;
  return transcribe_model_load_file(path.string().c_str(), &p, out);
}

// The model and a session with these settings; `status` is the first call's that failed.
template <class Loaded>
Loaded open_on_cpu(const std::filesystem::path& path, int n_ctx, int kv_type, int threads) {
  Loaded l;
  transcribe_model* m = nullptr;
  l.status = load_on_cpu(path, &m);
  l.model.reset(m);
  if (l.status != TRANSCRIBE_STATUS_OK) return l;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  sp.kv_type = kv_type;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  l.status = transcribe_session_init(m, &sp, &s);
  l.session.reset(s);
  return l;
}

}  // namespace engine_test
