#pragma once
// MOSS test models written by tools/moss/reference.py: random weights, which the tool also runs
// through its numpy model, and forced chains, whose decoder maps each piece to a chosen next piece
// so that the generated text (and so its speaker tags and time markers) is known.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moss/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace moss_test {

inline std::string tool() { return engine_test::reference_tool("moss"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

// The models of config(): 32 mel bins, windows of 2 s, merge 4: 12.5 audio tokens a second.
using namespace engine_test::chat_family;

// A forced chain: after the prompt's last piece (the assistant turn's line feed) the pieces follow
// one another as listed; `texts` are extra vocabulary pieces (whole tagged transcripts, blanks
// written as kBlank); hidden 128 holds the vocabulary one-hot.
inline std::string chain(const std::vector<std::pair<std::string, std::string>>& links,
                         const std::vector<std::string>& texts = {}, const std::string& extra = "") {
  std::string c = R"("hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":16,"texts":[)";
  for (size_t i = 0; i < texts.size(); ++i) c += (i ? ",\"" : "\"") + texts[i] + "\"";
  return engine_test::chain_config(c + "],", links, extra);
}

struct Reference {
  int T_enc = 0, width = 0, vocab = 0;
  std::vector<int> tokens;
  std::vector<float> adaptor, logits;
};

// The numpy model over each window's mel features (num_mel_bins rows of `frames` values per window)
// of an utterance of n_samples samples, and a prompt.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& mel, int windows, int frames,
                          int n_samples, const std::vector<int32_t>& prompt, int max_new, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".mel.f32", mel,
                                       std::to_string(windows) + " " + std::to_string(frames) + " " +
                                           std::to_string(n_samples) + " " + engine_test::joined_ids(prompt) + " " +
                                           std::to_string(max_new) + " 0",
                                       ".run.txt", f))
    return false;
  int n = 0;
  f >> ref.T_enc >> ref.width >> ref.vocab >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  ref.adaptor.resize(static_cast<size_t>(ref.T_enc) * static_cast<size_t>(ref.width));
  ref.logits.resize(static_cast<size_t>(ref.vocab));
  for (auto* block : {&ref.adaptor, &ref.logits}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

using Loaded = engine_test::LoadedModel<transcribe::moss::MossModel, transcribe::moss::MossSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the caches in F32, so that they compare with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, kv_type, 1);
}

inline transcribe_run_params params(int diarize = TRANSCRIBE_CONTROL_MODEL_DEFAULT, int timestamps = 1) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = diarize;
  p.timestamps = timestamps;
  return p;
}

}  // namespace moss_test
