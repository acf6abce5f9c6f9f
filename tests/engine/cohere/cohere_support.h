#pragma once
// Cohere ASR test models with random weights written by tools/cohere/reference.py, which also
// computes the reference encoder output, cross keys and values, prompt logits and greedy tokens
// from the same file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cohere/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace cohere_test {

inline std::string tool() { return engine_test::reference_tool("cohere"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  const std::string c =
      R"({"d_model":16,"n_heads":2,"d_ff":32,"n_layers":2,"kernel":3,"channels":4,"hidden":16,"dec_heads":2,)"
      R"("inner":32,"dec_layers":2,"max_seq_len":40,"words":20,"seed":5)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int frames = 0, hidden = 0, layers = 0, prompt = 0, vocab = 0;
  std::vector<int> tokens;
  std::vector<float> encoder, cross_k, cross_v, logits;
};

// The reference outputs for mel features (128 rows of `frames` values) with a self capacity of
// n_self positions.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& mel, int frames, int n_self,
                          const std::string& language, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", mel,
                                       std::to_string(frames) + " " + std::to_string(n_self) + " " + language,
                                       ".run.txt", f))
    return false;
  int n = 0;
  f >> ref.frames >> ref.hidden >> ref.layers >> ref.prompt >> ref.vocab >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  const auto th = static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.hidden);
  ref.encoder.resize(th);
  ref.cross_k.resize(th * static_cast<size_t>(ref.layers));
  ref.cross_v.resize(th * static_cast<size_t>(ref.layers));
  ref.logits.resize(static_cast<size_t>(ref.prompt) * static_cast<size_t>(ref.vocab));
  for (auto* block : {&ref.encoder, &ref.cross_k, &ref.cross_v, &ref.logits}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

using Loaded = engine_test::LoadedModel<transcribe::cohere::CohereModel, transcribe::cohere::CohereSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the cache in F32, so that it compares with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1, int threads = 2) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, kv_type, threads);
}

inline transcribe_run_params params(const char* language = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  return p;
}

}  // namespace cohere_test
