#pragma once
// Granite Speech NAR test models written by tools/granite_nar/reference.py: random weights, which
// the tool also runs through its numpy model, and forced ones, whose BPE head picks one class in
// every frame and whose decoder maps each piece to a chosen piece, so that the text is known.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "granite_nar/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace granite_nar_test {

inline std::string tool() { return engine_test::reference_tool("granite_nar"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

// A small model with F32 weights: 16 mel bins (32 stacked), 4 encoder blocks of 16 in blocks of 6
// frames, the character CTC after block 2, blocks 1 and 3 (indices 2 and -1) captured, the BPE CTC
// over the 272 pieces and a blank pooled in windows of 2; 2 projector layers of 12 over blocks of
// 6 frames (2 rows each); 2 decoder layers of 32. `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") {
  return std::string(R"({"seed":5)") + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

// The tool's piece ids: 5 special pieces, 256 byte pieces, then its named pieces.
inline constexpr int32_t kEot = 0, kHello = 264, kWorld = 265;

// Every window's first token is `piece` (its BPE class piece + 1); the decoder maps the listed
// pieces (in the tool's names) to the next ones over one-hot embeddings.
inline std::string forced(int32_t piece, const std::vector<std::pair<std::string, std::string>>& links,
                          const std::string& extra = "") {
  std::string c = R"("dec_hidden":288,"head_dim":72,"dec_heads":4,"kv_heads":2,"inter":16,"bpe_class":)" +
                  std::to_string(piece + 1) + R"(,"chain":{)";
  for (size_t i = 0; i < links.size(); ++i) {
    c += (i ? "," : "") + std::string("\"") + links[i].first + "\":\"" + links[i].second + "\"";
  }
  return config(c + "}" + (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int width = 0, T = 0, classes = 0, bpe = 0, n_audio = 0, dec_width = 0, n_text = 0, vocab = 0;
  std::vector<int32_t> first, ids;
  std::vector<float> captures, ctc, bpe_logits, audio, logits;
};

inline std::vector<int32_t> read_ids(std::ifstream& f) {
  std::string line;
  std::getline(f, line);
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < line.size()) {
    size_t used = 0;
    ids.push_back(std::stoi(line.substr(at), &used));
    at += used;
    while (at < line.size() && line[at] == ' ') ++at;
  }
  return ids;
}

// The numpy model over T stacked feature rows.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& features, int T,
                          Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".features.f32", features, std::to_string(T), ".run.txt",
                                       f))
    return false;
  f >> ref.width >> ref.T >> ref.classes >> ref.bpe >> ref.n_audio >> ref.dec_width >> ref.n_text >> ref.vocab;
  std::string rest;
  std::getline(f, rest);
  ref.first = read_ids(f);
  ref.ids = read_ids(f);
  const auto rows = [](int a, int b) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
  ref.captures.resize(rows(ref.T, ref.width));
  ref.ctc.resize(rows(ref.T, ref.classes));
  ref.bpe_logits.resize(rows(ref.T, ref.bpe));
  ref.audio.resize(rows(ref.n_audio, ref.dec_width));
  ref.logits.resize(rows(ref.n_text, ref.vocab));
  for (auto* block : {&ref.captures, &ref.ctc, &ref.bpe_logits, &ref.audio, &ref.logits}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

using Loaded =
    engine_test::LoadedModel<transcribe::granite_nar::GraniteNarModel, transcribe::granite_nar::GraniteNarSession>;

inline transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

inline Loaded open(const std::filesystem::path& path, int n_ctx = 0) {
  return engine_test::open_on_cpu<Loaded>(path, n_ctx, 1, 1);
}

}  // namespace granite_nar_test
