// Cache-aware streaming of a chunked RNN-T Parakeet through the engine's stream calls: which
// models say they stream, contexts refused before any chunk, and the same tokens however the
// audio is cut into pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace {

std::string chunked(const std::string& extra, const char* head = "rnnt") {
  return R"({"head":")" + std::string(head) + R"(","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
      "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
      "conv_context":[8,0],"blank_bias":-0.5,"seed":8)" +
         extra + "}";
}
const char* kNoNormalize = R"("kv_override":{"stt.frontend.normalize":["string","none"]})";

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
};

TEST(ParakeetStream, OnlyModelsThatCanStreamSayThatTheyDo) {
  vorsaline::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string config;
    int streaming;
  };
  const Case cases[] = {
      {"streams", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize), 1},
      // Features normalised over whatever audio is buffered would depend on the feed sizes.
      {"per_feature", chunked(R"(,"context":[4,1])"), 0},
      {"tdt", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize, "tdt"), 0},
      // No right context: no chunk would ever have new frames.
      {"no_right", chunked(std::string(R"(,"context":[4,-1],)") + kNoNormalize), 0},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const Case& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), models));
  for (const Case& c : cases) {
    Loaded l(dir.path() / (std::string(c.name) + ".gguf"));
    ASSERT_NE(l.session, nullptr) << c.name;
    EXPECT_EQ(l.streaming(), c.streaming) << c.name;
    if (c.streaming == 0) {
      EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED) << c.name;
    }
  }
}

// The right context the stream extension picks from the training menu, (4, 1) then (0, 3) and (4, 0).
struct StreamExt {
  uint64_t struct_size = 24;
  char tag[4] = {'P', 'K', 'S', 'T'};
  uint32_t reserved0 = 0;
  int32_t att_context_right = -1;
  uint32_t reserved1 = 0;
};

TEST(ParakeetStream, ContextsFromTheMenuAndTheOnesRefused) {
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(
      dir.path(), "menu",
      chunked(R"(,"context":[4,1],"kv_override":{"stt.frontend.normalize":["string","none"],
              "stt.parakeet.encoder.att_context_size_choices":["int32_array",[4,1,0,3,4,0]]})"));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  struct Case {
    int32_t right;
    transcribe_status expected;
    const char* message;
  };
  const Case cases[] = {
      {-1, TRANSCRIBE_STATUS_OK, nullptr},
      {0, TRANSCRIBE_STATUS_OK, nullptr},
      // No left context: the caches would hold nothing and the stream would never see its past.
      {3, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, nullptr},
      {2, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "parakeet: requested att_context_right=2 not in model's training menu; available: 1 3 0 "},
      {-2, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
  };
  for (const Case& c : cases) {
    engine_test::LogCapture log;
    StreamExt ext;
    ext.att_context_right = c.right;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), c.expected) << c.right;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.right;
    }
    if (c.expected == TRANSCRIBE_STATUS_OK) {
      // Less than a first chunk and its look-ahead: nothing is encoded yet.
      const std::vector<float> audio = parakeet_test::test_signal(800);
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      EXPECT_EQ(transcribe_stream_feed(l.session, audio.data(), 800, &u), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(u.text_changed, 0);
      EXPECT_EQ(u.audio_ms, 50);
      EXPECT_EQ(u.lag_ms, u.audio_ms);
      transcribe_stream_update_init(&u);
      EXPECT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(u.is_final, 1);
      EXPECT_EQ(u.lag_ms, 0);
    }
  }
}

// The tokens and the stream texts of one stream fed in pieces of `piece` samples.
struct Streamed {
  std::vector<int> tokens;
  std::vector<std::string> stable;
  std::string text;
  transcribe_stream_update last{};
};

Streamed stream(transcribe_session* s, const std::vector<float>& audio, size_t piece) {
  Streamed out;
  EXPECT_EQ(transcribe_stream_begin(s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
  transcribe_stream_update u;
  transcribe_stream_text t;
  for (size_t i = 0; i < audio.size(); i += piece) {
    transcribe_stream_update_init(&u);
    const int n = static_cast<int>(std::min(piece, audio.size() - i));
    EXPECT_EQ(transcribe_stream_feed(s, audio.data() + i, n, &u), TRANSCRIBE_STATUS_OK);
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
    out.stable.emplace_back(t.stable, t.stable_len);
  }
  transcribe_stream_update_init(&out.last);
  EXPECT_EQ(transcribe_stream_finalize(s, &out.last), TRANSCRIBE_STATUS_OK);
  transcribe_stream_text_init(&t);
  EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
  out.text.assign(t.text, t.text_len);
  out.stable.emplace_back(t.stable, t.stable_len);
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token tok;
    transcribe_token_init(&tok);
    transcribe_get_token(s, i, &tok);
    out.tokens.push_back(tok.id);
  }
  return out;
}

TEST(ParakeetStream, TheSameTokensWhateverThePieces) {
  vorsaline::testing::TempDir dir;
  const auto path =
      parakeet_test::make_model(dir.path(), "stream", chunked(std::string(R"(,"context":[4,1],)") + kNoNormalize));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(l.streaming(), 1);
  const std::vector<float> audio = parakeet_test::test_signal(48000);
  const Streamed whole = stream(l.session, audio, 48000);
  ASSERT_GE(whole.tokens.size(), 3u);
  EXPECT_EQ(whole.last.is_final, 1);
  EXPECT_EQ(whole.last.lag_ms, 0);
  EXPECT_EQ(whole.last.audio_ms, 3000);
  for (const size_t piece : {1, 7, 160, 1600}) {
    const Streamed s = stream(l.session, audio, piece);
    EXPECT_EQ(s.tokens, whole.tokens) << piece;
    EXPECT_EQ(s.text, whole.text) << piece;
    EXPECT_EQ(s.last.is_final, 1) << piece;
    EXPECT_EQ(s.last.lag_ms, 0) << piece;
    for (size_t i = 1; i < s.stable.size(); ++i) {
      ASSERT_EQ(s.stable[i].rfind(s.stable[i - 1], 0), 0u) << piece << ": \"" << s.stable[i - 1] << "\" then \""
                                                            << s.stable[i] << "\"";
    }
  }
}

}  // namespace
