#pragma once
// Realtime Voxtral test models written by tools/voxtral_realtime/reference.py: random weights,
// which the tool also runs through its numpy model, and forced chains, whose decoder maps each
// piece to a chosen next piece so that the generated text is known. The test geometry: 16 mel
// bins, hop 160, two encoder frames per audio token and four hops (640 samples) per audio token,
// two delay tokens, so the prompt is 35 tokens and a clip gets 45 tokens of padding.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"
#include "voxtral_realtime/model.h"

namespace realtime_test {

inline constexpr int kTokenSamples = 640;
inline constexpr int kPromptLength = 35;
inline constexpr int kPadTokens = 45;

inline std::string tool() { return engine_test::reference_tool("voxtral_realtime"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

// A small model with F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  return std::string(R"({"seed":5)") + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value) {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}");
}

// A forced chain: after a piece the next one is as listed, a piece not listed repeats itself; the
// prompt ends in the streaming pad.
inline std::string chain(const std::vector<std::pair<std::string, std::string>>& links, const std::string& extra = "") {
  std::string c = R"("hidden":136,"head_dim":16,"dec_heads":4,"kv_heads":2,"inter":16,"chain":{)";
  for (size_t i = 0; i < links.size(); ++i) {
    c += (i ? "," : "") + std::string("\"") + links[i].first + "\":\"" + links[i].second + "\"";
  }
  return config(c + "}" + (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int N = 0, width = 0, vocab = 0, layers = 0, T_enc = 0, d_model = 0;
  std::vector<int> tokens;
  std::vector<float> audio, logits, norms, frames;
};

// The numpy model over mel features (num_mel_bins rows of `frames` values) with `delay` tokens.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& mel, int frames, int delay,
                          Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", mel,
                                       std::to_string(frames) + " " + std::to_string(delay), ".run.txt", f))
    return false;
  int n = 0;
  f >> ref.N >> ref.width >> ref.vocab >> ref.layers >> ref.T_enc >> ref.d_model >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  ref.audio.resize(static_cast<size_t>(ref.N) * static_cast<size_t>(ref.width));
  ref.logits.resize(static_cast<size_t>(ref.vocab));
  ref.norms.resize(static_cast<size_t>(ref.layers) * static_cast<size_t>(ref.width));
  ref.frames.resize(static_cast<size_t>(ref.T_enc) * static_cast<size_t>(ref.d_model));
  for (auto* block : {&ref.audio, &ref.logits, &ref.norms, &ref.frames}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

using Loaded = engine_test::LoadedModel<transcribe::voxtral_realtime::Model, transcribe::voxtral_realtime::Session>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the decoder cache in F32, so that it compares with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int kv_type = 1) {
  return engine_test::open_on_cpu<Loaded>(path, 0, kv_type, 1);
}

inline transcribe_run_params params(int draft_tokens = -1) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_tokens = draft_tokens;
  return p;
}

}  // namespace realtime_test
