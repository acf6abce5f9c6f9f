#pragma once
// Granite Speech test models written by tools/granite/reference.py: random weights, which the tool
// also runs through its numpy model, and forced chains, whose decoder maps each piece to a chosen
// next piece so that the generated text is known.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "granite/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace granite_test {

inline std::string tool() { return engine_test::reference_tool("granite"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights: 16 mel bins (32 stacked), 3 encoder blocks of 16 in blocks of 6
// frames, block 2 captured; 2 Q-Former layers over windows of 6 frames (3 rows each); 2 decoder
// layers of 32. `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  return std::string(R"({"seed":5)") + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

// A forced chain (`from` piece -> next piece, in the tool's piece names): one-hot embeddings over a
// decoder wide enough to hold the vocabulary, all multipliers 1, a tied head.
inline std::string chain(const std::vector<std::pair<std::string, std::string>>& links, const std::string& extra = "") {
  std::string c = R"("dec_hidden":288,"head_dim":72,"dec_heads":4,"kv_heads":2,"inter":16,"tie":true,"chain":{)";
  for (size_t i = 0; i < links.size(); ++i) {
    c += (i ? "," : "") + std::string("\"") + links[i].first + "\":\"" + links[i].second + "\"";
  }
  return config(c + "}" + (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int width = 0, n_audio = 0, dec_width = 0, vocab = 0;
  std::vector<int> tokens;
  std::vector<float> encoder, audio, logits;
};

// The numpy model over T stacked feature rows and a prompt whose audio rows follow `prefix` ids.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int T,
                          const std::vector<int32_t>& prompt, int prefix, int max_new, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".features.f32", features,
                                       std::to_string(T) + " " + engine_test::joined_ids(prompt) + " " +
                                           std::to_string(prefix) + " " + std::to_string(max_new),
                                       ".run.txt", f))
    return false;
  int n = 0;
  f >> ref.width >> ref.n_audio >> ref.dec_width >> ref.vocab >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  ref.encoder.resize(static_cast<size_t>(T) * static_cast<size_t>(ref.width));
  ref.audio.resize(static_cast<size_t>(ref.n_audio) * static_cast<size_t>(ref.dec_width));
  ref.logits.resize(static_cast<size_t>(ref.vocab));
  for (auto* block : {&ref.encoder, &ref.audio, &ref.logits}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

using Loaded = engine_test::LoadedModel<transcribe::granite::GraniteModel, transcribe::granite::GraniteSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the caches in F32, so that they compare with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1, int threads = 1) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, kv_type, threads);
}

inline transcribe_run_params params(int32_t task = 0, int32_t timestamps = 0, int32_t diarize = 0,
                                    const char* target = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = task;
  p.timestamps = timestamps;
  p.diarize = diarize;
  p.target_language = target;
  return p;
}

}  // namespace granite_test
