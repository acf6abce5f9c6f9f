/*
 * Builds small Canary model files through the reference tool, loads them on the CPU and reads back
 * what the tool computes for the same file. A test composes a JSON config with config() or
 * override(), writes the file with make_model() or make_models(), and opens it with Loaded, whose
 * status has to be checked before the model or session is used. reference_run() then passes
 * features and a prompt to the tool and fills a Reference for comparison.
 */
#pragma once
// Canary test models with random weights written by tools/canary/reference.py, which also computes
// the reference encoder output, cross-attention keys and values, prompt log-probabilities and
// greedy tokens from the same file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "canary/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace canary_test {

// Token ids of the tool's special tokens.
enum Special : int32_t {
  // The values count up from 0 and must stay in step with the tool's ids: kStartOfTranscript is 2,
  // kDe is 14, and kFirstText, the first ordinary token, is 17.
  kUnk = 0, kEndOfText, kStartOfTranscript, kStartOfContext, kPad, kPnc, kNoPnc, kNoItn, kNoTimestamp, kNoDiarize,
  kTranscribe, kTranslate, kEmoUndefined, kEn, kDe, kFr, kBlankPiece, kFirstText
};

inline std::string tool() { return engine_test::reference_tool("canary"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  // `extra` is appended after these defaults, so replacing an entry depends on the reader taking
  // the later of two equal keys: "seed":5 follows the "seed":3 here.
  const std::string c =
      R"({"d_model":32,"n_heads":4,"d_ff":64,"n_layers":2,"kernel":5,"channels":8,"dec_heads":4,"dec_layers":2,)"
      R"("max_position":64,"seed":3,"languages":["en","de","fr","ja"])";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

// `value` is pasted in as raw JSON, so a string has to bring its own quotes. A key k with type
// uint32 and value 0 becomes "kv_override":{"k":["uint32",0]}.
inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// A loaded model and one session on it.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_STATUS_OK;

  // A failed load returns before a session is made, leaving `session` null and the cause in
  // `status`.
  explicit Loaded(const std::filesystem::path& path, int n_ctx = 0, int kv_type = 1) {
    status = load(path, &model);
    if (status != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    status = transcribe_session_init(model, &sp, &session);
  }
  // The session was made on the model, so it is freed first; either may be null after a failure.
  ~Loaded() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
  }
  // A copy would free the same two handles a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  // Both accessors dereference an unchecked cast, so they need a status of OK and a Canary file.
  transcribe::canary::CanarySession& s() const { return *static_cast<transcribe::canary::CanarySession*>(session); }
  const transcribe::canary::CanaryModel& m() const { return *static_cast<const transcribe::canary::CanaryModel*>(model); }
};

inline transcribe_run_params run_params(const char* language = nullptr, int task = 0, const char* target = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  p.task = task;
  p.target_language = target;
  return p;
}

// The encoder output has frames * width values, the cross keys and values have that many per
// decoder layer, and the prompt log-probabilities have prompt_len rows of vocab values.
struct Reference {
  int frames = 0, width = 0, prompt_len = 0, vocab = 0, layers = 0;
  std::vector<int32_t> tokens;
  std::vector<float> encoder, cross_k, cross_v, prompt_log_probs;
};

// The reference outputs of the features (128 rows of `frames` values) under the prompt.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int frames,
                          const std::vector<int32_t>& prompt, int max_new, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(
          tool(), "run", model, ".mel.f32", features,
          std::to_string(frames) + " " + engine_test::joined_ids(prompt) + " " + std::to_string(max_new), ".run.txt",
          f))
    return false;
  int n = 0;
  // The read order is the file's format: five sizes, the token count, the tokens, then the four
  // arrays. The sizes must come first because the vectors are sized from them.
  f >> ref.frames >> ref.width >> ref.prompt_len >> ref.vocab >> ref.layers >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int32_t& v : ref.tokens) f >> v;
  const auto rows = static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.width);
  ref.encoder.resize(rows);
  ref.cross_k.resize(rows * static_cast<size_t>(ref.layers));
  ref.cross_v.resize(rows * static_cast<size_t>(ref.layers));
  ref.prompt_log_probs.resize(static_cast<size_t>(ref.prompt_len) * static_cast<size_t>(ref.vocab));
  for (auto* v : {&ref.encoder, &ref.cross_k, &ref.cross_v, &ref.prompt_log_probs})
    for (float& x : *v) f >> x;
  // A short or malformed file fails an extraction and leaves the stream false, so partly filled
  // arrays are not reported as a success.
  return static_cast<bool>(f);
}

}  // namespace canary_test
