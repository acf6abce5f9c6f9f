#pragma once
// Fun-ASR-Nano test models written by tools/funasr_nano/reference.py: random weights, which the tool
// also runs through its numpy model, and forced chains, whose decoder maps each piece to a chosen
// next piece so that the generated text is known.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "funasr_nano/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace funasr_nano_test {

inline std::string tool() { return engine_test::reference_tool("funasr_nano"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// The models of config(): 8 mels × LFR 7, encoder width 16, decoder width 32.
using namespace engine_test::chat_family;

// A forced chain: after the prompt's last piece (the assistant turn's line feed) the pieces follow
// one another as listed; hidden 384 holds the 265 pieces one-hot.
inline std::string chain(const std::vector<std::pair<std::string, std::string>>& links, const std::string& extra = "") {
  return engine_test::chain_config(R"("hidden":384,"head_dim":96,"dec_heads":4,"kv_heads":2,"inter":64,"ad_heads":4,)",
                                   links, extra);
}

struct Reference {
  int T_audio = 0, width = 0, vocab = 0;
  std::vector<int> tokens;
  std::vector<float> audio, logits;
};

// The numpy model over low-frame-rate features (`frames` rows of d_input) and a prompt whose
// n_audio ids before its last "<|im_end|>" take the adaptor's rows.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int frames,
                          const std::vector<int32_t>& prompt, int n_audio, int max_new, bool f16, Reference& ref) {
  return engine_test::prompt_reference_run(tool(), model, ".lfr.f32", features,
                                           std::to_string(frames) + " " + engine_test::joined_ids(prompt) + " " +
                                               std::to_string(n_audio) + " " + std::to_string(max_new) + " " +
                                               (f16 ? "1" : "0"),
                                           ref.T_audio, ref.width, ref.vocab, ref.tokens, ref.audio, ref.logits);
}

using Loaded =
    engine_test::LoadedModel<transcribe::funasr_nano::FunAsrNanoModel, transcribe::funasr_nano::FunAsrNanoSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// kv_type 1 keeps the caches in F32, so that they compare with the reference to float precision.
inline Loaded open(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1, int threads = 1) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, kv_type, threads);
}

inline transcribe_run_params params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

// The prompt of a run without a language and with text normalisation off, around n_audio rows.
inline std::vector<int32_t> prompt(const transcribe::funasr_nano::FunAsrNanoModel& m, int n_audio, int& prefix) {
  std::vector<int32_t> ids;
  transcribe::funasr_nano::build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, nullptr, false, n_audio, ids,
                                               prefix);
  return ids;
}

}  // namespace funasr_nano_test
