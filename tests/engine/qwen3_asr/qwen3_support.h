#pragma once
// Qwen3-ASR test models written by tools/qwen3_asr/reference.py: random weights, which the tool also
// runs through its numpy model, and forced chains, whose decoder maps each piece to a chosen next
// piece so that the generated text is known.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qwen3_asr/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace qwen3_test {

inline std::string tool() { return engine_test::reference_tool("qwen3_asr"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// The models of config(): 32 mel bins, n_window 50: 13 audio rows a second.
using namespace engine_test::chat_family;

// A forced chain: after the prompt's last piece (`from`, the assistant turn's line feed unless a
// hint ends it) the pieces follow one another as listed; hidden 128 holds the vocabulary one-hot.
inline std::string chain(const std::vector<std::pair<std::string, std::string>>& links, const std::string& extra = "") {
  return engine_test::chain_config(R"("hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":16,)", links,
                                   extra);
}

struct Reference {
  int T_enc = 0, width = 0, vocab = 0;
  std::vector<int> tokens;
  std::vector<float> encoder, logits;
};

// The numpy model over mel features (num_mel_bins rows of `frames` values) and a prompt.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& mel, int frames,
                          const std::vector<int32_t>& prompt, int max_new, bool f16, Reference& ref) {
  return engine_test::prompt_reference_run(tool(), model, ".mel.f32", mel,
                                           std::to_string(frames) + " " + engine_test::joined_ids(prompt) + " " +
                                               std::to_string(max_new) + " " + (f16 ? "1" : "0"),
                                           ref.T_enc, ref.width, ref.vocab, ref.tokens, ref.encoder, ref.logits);
}

using Loaded = engine_test::LoadedModel<transcribe::qwen3_asr::QwenAsrModel, transcribe::qwen3_asr::QwenAsrSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the caches in F32, so that they compare with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1, int threads = 1) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, kv_type, threads);
}

inline transcribe_run_params params(const char* language = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  return p;
}

}  // namespace qwen3_test
