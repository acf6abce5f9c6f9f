#pragma once
// A Parakeet model and one session loaded through the engine's calls, and a whole stream of audio
// fed in pieces, for the stream tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet/model.h"
#include "transcribe.h"

namespace parakeet_test {

struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  explicit Loaded(const std::filesystem::path& path) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.string().c_str(), &p, &model) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  int streaming() const {
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(model, &caps);
    return caps.streaming;
  }
  transcribe::parakeet::ParakeetSession& state() const {
    return *static_cast<transcribe::parakeet::ParakeetSession*>(session);
  }
};

struct TokenTimes {
  int id;
  int64_t t0, t1;
  bool operator==(const TokenTimes&) const = default;
};

inline std::vector<TokenTimes> result_tokens(const transcribe_session* s) {
  std::vector<TokenTimes> out;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token tok;
    transcribe_token_init(&tok);
    transcribe_get_token(s, i, &tok);
    out.push_back({tok.id, tok.t0_ms, tok.t1_ms});
  }
  return out;
}

// The tokens and the stream texts (each stable text once) of one stream fed in pieces of `piece` samples.
struct Streamed {
  std::vector<TokenTimes> tokens;
  std::vector<std::string> stable;
  std::string text;
  transcribe_stream_update last{};
};

// `ext`, when given, is the family's stream extension record.
inline Streamed stream(transcribe_session* s, const std::vector<float>& audio, size_t piece, void* ext = nullptr) {
  Streamed out;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  EXPECT_EQ(transcribe_stream_begin(s, nullptr, &sp), TRANSCRIBE_STATUS_OK);
  transcribe_stream_update u;
  transcribe_stream_text t;
  for (size_t i = 0; i < audio.size(); i += piece) {
    transcribe_stream_update_init(&u);
    const int n = static_cast<int>(std::min(piece, audio.size() - i));
    EXPECT_EQ(transcribe_stream_feed(s, audio.data() + i, n, &u), TRANSCRIBE_STATUS_OK);
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
    if (out.stable.empty() || out.stable.back() != std::string_view(t.stable, t.stable_len)) {
      out.stable.emplace_back(t.stable, t.stable_len);
    }
  }
  transcribe_stream_update_init(&out.last);
  EXPECT_EQ(transcribe_stream_finalize(s, &out.last), TRANSCRIBE_STATUS_OK);
  transcribe_stream_text_init(&t);
  EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
  out.text.assign(t.text, t.text_len);
  out.stable.emplace_back(t.stable, t.stable_len);
  out.tokens = result_tokens(s);
  return out;
}

// Every stable text begins with the one before it.
inline void expect_stable_grows(const Streamed& s, size_t piece) {
  for (size_t i = 1; i < s.stable.size(); ++i) {
    ASSERT_EQ(s.stable[i].rfind(s.stable[i - 1], 0), 0u)
        << piece << ": \"" << s.stable[i - 1] << "\" then \"" << s.stable[i] << "\"";
  }
}

// `audio` streamed in pieces of 1, 7, 160, 1600 and 48000 samples: the tokens and text of `whole`,
// final with no lag, each stable text a prefix of the next.
inline void expect_pieces_match(transcribe_session* session, const std::vector<float>& audio, const Streamed& whole) {
  for (const size_t piece : {1, 7, 160, 1600, 48000}) {
    const Streamed s = stream(session, audio, piece);
    EXPECT_EQ(s.tokens, whole.tokens) << piece;
    EXPECT_EQ(s.text, whole.text) << piece;
    EXPECT_EQ(s.last.is_final, 1) << piece;
    EXPECT_EQ(s.last.lag_ms, 0) << piece;
    expect_stable_grows(s, piece);
  }
}

// The same pieces-of-audio check over a model of each weight type: F32, and Q8_0 (whose encoder
// runs on the grouped kernel, the chunk encoder and the positions' memo too).
template <typename Check>
void for_each_weight_type(const std::string& config, Check check) {
  for (const char* type : {"F32", "Q8_0"}) {
    SCOPED_TRACE(type);
    std::string c = config;
    const std::string plain = R"("type":"F32")";
    c.replace(c.find(plain), plain.size(), std::string(R"("type":")") + type + "\"");
    check(type, c);
  }
}

// The cache-aware stream's extension record: the right context to pick from the training menu.
struct CacheAwareExt {
  uint64_t struct_size = 24;
  char tag[4] = {'P', 'K', 'S', 'T'};
  uint32_t reserved0 = 0;
  int32_t att_context_right = -1;
  uint32_t reserved1 = 0;
};

// The buffered stream's extension record: the window in milliseconds, -1 for the model's default.
struct BufferedExt {
  uint64_t struct_size = 32;
  char tag[4] = {'P', 'K', 'B', 'S'};
  uint32_t reserved0 = 0;
  int32_t left_ms = -1, chunk_ms = -1, right_ms = -1;
  uint32_t reserved1 = 0;
};

}  // namespace parakeet_test
