#pragma once
// Streaming Moonshine test models with random weights written by
// tools/moonshine_streaming/reference.py, which also computes the reference encoder output, adapted
// frames, cross keys and values, the decoded sequence's log-probabilities and the greedy tokens from
// the same file; and the stream calls the tests make.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "moonshine_streaming/model.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/reference_models.h"
#include "transcribe.h"

namespace moonshine_streaming_test {

inline std::string tool() { return engine_test::reference_tool("moonshine_streaming"); }

inline bool make_models(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& models) {
  return engine_test::make_reference_models(tool(), dir, models);
}

inline std::filesystem::path make_model(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& config) {
  return engine_test::make_reference_model(tool(), dir, name, config);
}

// A small model with F32 weights, frame_len 80 (20 ms encoder frames), windows (3, 2) and (2, 3)
// (total_left 3, total_lookahead 3) and 256 adapter positions; `extra` adds or replaces config
// entries. Its vocabulary: 20 pieces, "<pad>" 20, "<s>" 21, "</s>" 22.
inline std::string config(const std::string& extra = "") {
  const std::string c =
      R"({"d_model":16,"n_heads":2,"ffn":32,"n_layers":2,"windows":[[3,2],[2,3]],"dec_ffn":24,"dec_layers":2,)"
      R"("frame_len":80,"max_pos":256,"words":20,"seed":5)";
  return c + (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                (extra.empty() ? "" : "," + extra));
}

struct Reference {
  int frames = 0, width = 0, dec_width = 0, layers = 0, vocab = 0, rows = 0;
  std::vector<int> tokens;
  std::vector<float> encoder, adapted, cross_k, cross_v, logprobs;
};

// The reference outputs for the samples.
inline bool reference_run(const std::filesystem::path& model, const std::vector<float>& samples, Reference& ref) {
  std::ifstream f;
  if (!engine_test::run_reference_tool(tool(), "run", model, ".samples.f32", samples, "", ".run.txt", f)) return false;
  int n = 0;
  f >> ref.frames >> ref.width >> ref.dec_width >> ref.layers >> ref.vocab >> ref.rows >> n;
  ref.tokens.resize(static_cast<size_t>(n));
  for (int& v : ref.tokens) f >> v;
  const auto t = static_cast<size_t>(ref.frames);
  ref.encoder.resize(t * static_cast<size_t>(ref.width));
  ref.adapted.resize(t * static_cast<size_t>(ref.dec_width));
  ref.cross_k.resize(ref.adapted.size() * static_cast<size_t>(ref.layers));
  ref.cross_v.resize(ref.cross_k.size());
  ref.logprobs.resize(static_cast<size_t>(ref.rows) * static_cast<size_t>(ref.vocab));
  for (auto* block : {&ref.encoder, &ref.adapted, &ref.cross_k, &ref.cross_v, &ref.logprobs}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

struct Loaded : engine_test::LoadedModel<transcribe::moonshine_streaming::MoonshineStreamingModel,
                                         transcribe::moonshine_streaming::MoonshineStreamingSession> {
  transcribe_status run(const std::vector<float>& audio) const {
    return transcribe_run(session.get(), audio.data(), static_cast<int>(audio.size()), nullptr);
  }
  std::string text() const { return transcribe_full_text(session.get()); }
  std::vector<int32_t> ids() const {
    std::vector<int32_t> out;
    for (const auto& t : s().tokens) out.push_back(t.id);
    return out;
  }
};

// kv_type 0 (the family's default) keeps the caches in F32.
inline Loaded open(const std::filesystem::path& path, int kv_type = 0, int threads = 2) {
  return engine_test::open_on_cpu<Loaded>(path, 0, kv_type, threads);
}

// The stream's parameters: the agreement count and, when `interval_ms` is not -1 or `with_ext` is
// set, an "MSST" extension.
struct StreamSetup {
  transcribe_stream_params params{};
  transcribe_moonshine_stream_ext ext{};

  explicit StreamSetup(int agreement = 0, int interval_ms = -1, bool with_ext = false) {
    transcribe_stream_params_init(&params);
    params.agree_window = agreement;
    ext.struct_size = sizeof ext;
    ext.tag = 'M' | 'S' << 8 | 'S' << 16 | static_cast<uint32_t>('T') << 24;
    ext.update_interval_ms = interval_ms;
    if (with_ext || interval_ms != -1) params.ext = &ext;
  }
  transcribe_status begin(const Loaded& l) const { return transcribe_stream_begin(l.session.get(), nullptr, &params); }
};

// A run that decoded: its end of stream, or its generation cap (the text kept).
inline bool decoded(transcribe_status st) {
  return st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
}

inline transcribe_stream_update new_update() {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  return u;
}

}  // namespace moonshine_streaming_test
