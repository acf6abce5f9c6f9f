#pragma once
// Moonshine test models with random weights written by tools/moonshine/reference.py, which also
// computes the reference encoder output, cross keys and values, the decoded sequence's
// log-probabilities and the greedy tokens from the same file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moonshine/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace moonshine_test {

inline std::string tool() { return engine_test::reference_tool("moonshine"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights and the published stem (kernels 127, 7, 3; strides 64, 3, 2);
// `extra` adds or replaces config entries. Its vocabulary: 20 pieces, "<pad>" 20, "<s>" 21, "</s>" 22.
inline std::string config(const std::string& extra = "") {
  const std::string c =
      R"({"d_model":16,"n_heads":2,"ffn":32,"n_layers":2,"dec_ffn":24,"dec_layers":2,"channels":32,"max_pos":16,)"
      R"("words":20,"seed":5)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int frames = 0, width = 0, layers = 0, vocab = 0, rows = 0;
  std::vector<int> tokens;
  std::vector<float> encoder, cross_k, cross_v, logprobs;
};

// The reference outputs for the samples.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& samples, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".samples.f32", samples, "", ".run.txt", f)) return false;
  int n = 0;
  f >> ref.frames >> ref.width >> ref.layers >> ref.vocab >> ref.rows >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  const auto td = static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.width);
  ref.encoder.resize(td);
  ref.cross_k.resize(td * static_cast<size_t>(ref.layers));
  ref.cross_v.resize(td * static_cast<size_t>(ref.layers));
  ref.logprobs.resize(static_cast<size_t>(ref.rows) * static_cast<size_t>(ref.vocab));
  for (auto* block : {&ref.encoder, &ref.cross_k, &ref.cross_v, &ref.logprobs}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

// A model on the CPU and one session of it.
struct Loaded {
  std::unique_ptr<transcribe_model, ModelDeleter> model;
  std::unique_ptr<transcribe_session, SessionDeleter> session;
  transcribe_status status = TRANSCRIBE_STATUS_OK;

  transcribe::moonshine::MoonshineModel& m() const {
    return *static_cast<transcribe::moonshine::MoonshineModel*>(model.get());
  }
  transcribe::moonshine::MoonshineSession& s() const {
    return *static_cast<transcribe::moonshine::MoonshineSession*>(session.get());
  }
  transcribe_status run(const std::vector<float>& audio) const {
    return transcribe_run(session.get(), audio.data(), static_cast<int>(audio.size()), nullptr);
  }
  std::string text() const { return transcribe_full_text(session.get()); }
};

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 0 (the family's default) keeps the caches in F32.
inline Loaded open(const std::filesystem::path& path, int kv_type = 0, int threads = 2) {
  Loaded l;
  transcribe_model* m = nullptr;
  l.status = load(path, &m);
  l.model.reset(m);
  if (l.status != TRANSCRIBE_STATUS_OK) return l;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  sp.kv_type = kv_type;
  transcribe_session* s = nullptr;
  l.status = transcribe_session_init(m, &sp, &s);
  l.session.reset(s);
  return l;
}

// The batch through the operations table, as nothing in the program calls it: its status, with the
// session's batch results left for the caller.
inline transcribe_status run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& audio) {
  std::vector<const float*> samples;
  std::vector<int> counts;
  for (const auto* a : audio) {
    samples.push_back(a != nullptr ? a->data() : nullptr);
    counts.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  l.session->batch_results.clear();
  return l.m().ops->run_batch(l.session.get(), samples.data(), counts.data(), static_cast<int>(samples.size()), rp);
}

}  // namespace moonshine_test
