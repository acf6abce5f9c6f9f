// Whisper models loaded through the engine's entry point from GGUF and legacy files: what the model
// holds, and how broken legacy files are refused.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/whisper/legacy_file.h"
#include "tests/engine/whisper/whisper_graph_runner.h"
#include "tests/support/temp_dir.h"

namespace engine_whisper_model_test {
namespace {

using transcribe::whisper::WhisperModel;
using whisper_test::model_path;

// Loads small Whisper models through the public entry point and checks what the finished model
// holds, for both GGUF and legacy files. The first tests look at token ids, languages, front-end
// tables, extension checks and the buffers the weights went into, and one opens a session on a
// model. The last ones load legacy files that are incomplete, inconsistent or cut short, and
// expect a status, a log line and no model. Each load is owned by a local object that frees the
// model at the end of its scope.
struct Loaded {
  // Must stay declared before status. Members are initialised in declaration order, and the load
  // that initialises status writes to this pointer; the other way round, the null here would
  // overwrite the loaded model.
  transcribe_model* model = nullptr;
  transcribe_status status;
  explicit Loaded(const std::string& path) : status(transcribe_model_load_file(path.c_str(), nullptr, &model)) {}
  ~Loaded() { transcribe_model_free(model); }
  // An unchecked cast, valid only once status is known to be OK and the file is a Whisper model.
  // Hence the ASSERT on status before it is used.
  const WhisperModel& m() const { return *static_cast<const WhisperModel*>(model); }
};

TEST(WhisperModel, LegacyBuildSynthesisesTokensAndLanguages) {
  Loaded l(model_path("f32.bin"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const WhisperModel& m = l.m();
  EXPECT_EQ(m.ops, &transcribe::whisper::kOps);
  EXPECT_EQ(m.variant, "whisper");  // two audio layers: no named geometry
  EXPECT_FALSE(m.backend_name.empty());
  EXPECT_EQ(m.hp.vocab_size, 51865);
  // The legacy header stores no feed-forward width, so it is derived from the model width.
  EXPECT_EQ(m.hp.enc_ffn_dim, 4 * m.hp.enc_d_model);
  // The ids follow the multilingual layout: start at 50258, 99 languages at 50259..50357, then
  // translate at 50358.
  EXPECT_EQ(m.hp.decoder_start_token_id, 50258);
  EXPECT_EQ(m.hp.translate_token_id, 50358);
  EXPECT_EQ(m.hp.transcribe_token_id, 50359);
  EXPECT_EQ(m.hp.prev_sot_token_id, 50361);
  EXPECT_EQ(m.hp.no_timestamps_token_id, 50363);
  EXPECT_EQ(m.hp.suppress_tokens.size(), 88u);
  EXPECT_EQ(m.hp.suppress_tokens.back(), 50362);
  EXPECT_EQ(m.hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
  // 30 s of audio: a hop of 160 samples at 16000 Hz gives 100 frames a second.
  EXPECT_EQ(m.hp.fe_nb_max_frames, 3000);
  ASSERT_EQ(m.languages.size(), 99u);
  EXPECT_EQ(m.languages.front(), "en");
  EXPECT_EQ(m.languages.back(), "su");
  EXPECT_EQ(m.lang_token_ids.size(), 99u);
  // Entry i belongs to languages[i] and the ids begin at 50259, so the third language, German, has
  // 50261.
  EXPECT_EQ(m.lang_token_ids[2], 50261);
  EXPECT_EQ(m.caps.n_languages, 99);
  EXPECT_EQ(m.caps.lang_detect, 1);
  EXPECT_EQ(m.caps.timestamps, 2);
  const transcribe::Tokenizer& tok = m.tok;
  EXPECT_EQ(tok.find_token("<|endoftext|>"), 50257);
  EXPECT_EQ(tok.find_token("<|startoftranscript|>"), 50258);
  EXPECT_EQ(tok.find_token("<|de|>"), 50261);
  EXPECT_EQ(tok.find_token("<|su|>"), 50258 + 99);
  // Cantonese is the hundredth language and exists only in the larger vocabulary, so with 99
  // languages the lookup must find nothing.
  EXPECT_EQ(tok.find_token("<|yue|>"), -1);
  EXPECT_EQ(tok.find_token("<|translate|>"), 50358);
  EXPECT_EQ(tok.find_token("<|notimestamps|>"), 50363);
  EXPECT_EQ(tok.find_token("<|0.00|>"), 50364);
  // Timestamps advance by 0.02 s, so 30 s is step 1500. That gives 51864, the last id of the
  // vocabulary.
  EXPECT_EQ(tok.find_token("<|30.00|>"), 50364 + 1500);
  EXPECT_EQ(tok.tokens.size(), 51865u);
  // Conv biases stored as [1, D] become [D].
  EXPECT_EQ(ggml_n_dims(m.tensors.conv0_b), 1);
  EXPECT_EQ(m.tensors.conv0_b->ne[0], m.hp.enc_d_model);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().window_weights.size(), 400u);
  // Tells the periodic Hann window from the symmetric one: 0.5 × (1 − cos(2π × 100 / 400)) is
  // exactly 0.5, while dividing by 399 would give about 0.502.
  EXPECT_FLOAT_EQ(m.frontend->config().window_weights[100], 0.5f);
  EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
}

TEST(WhisperModel, GgufLoadReadsLanguagesAndFrontEndTables) {
  Loaded l(model_path("f16.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const WhisperModel& m = l.m();
  EXPECT_EQ(m.variant, "whisper");
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "zh", "de"}));
  EXPECT_EQ(m.lang_token_ids, (std::vector<int32_t>{50259, 50260, 50261}));
  EXPECT_EQ(m.tok.model, "gpt2");
  EXPECT_EQ(m.tensors.token_embd->type, GGML_TYPE_F16);
  EXPECT_EQ(m.features & 0xF, 0xFu);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().mel_filterbank.size(), 80u * 201);

  // Four ASCII letters with the first in the lowest byte, 0x4E524857 as a number.
  const uint32_t tag = uint32_t{'W'} | uint32_t{'H'} << 8 | uint32_t{'R'} << 16 | uint32_t{'N'} << 24;
  EXPECT_TRUE(m.ops->ext_check(l.model, TRANSCRIBE_EXT_RUN, tag));
  // The same tag is refused for a stream, so the slot counts as well as the tag.
  EXPECT_FALSE(m.ops->ext_check(l.model, TRANSCRIBE_EXT_STREAM, tag));
  EXPECT_FALSE(m.ops->ext_check(l.model, TRANSCRIBE_EXT_RUN, tag + 1));
  // The size comes first and the tag at offset 8. The whole struct takes 88 bytes, more than the
  // largest size declared below, so the declared bytes really exist.
  struct {
    uint64_t size;
    uint32_t tag;
    char rest[76];
  } ext{};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // Run parameters without an extension are valid. No model is passed, so the verdict rests on the
  // parameters alone.
  EXPECT_EQ(m.ops->validate_run_params(nullptr, rp), TRANSCRIBE_STATUS_OK);
  rp.ext = &ext;
  // 80 is accepted and 79 is one byte too few. A size of 8 covers only the size field and leaves
  // the tag outside the declared bytes. The last row has the right size but a tag with one bit
  // flipped, which gets a different status.
  for (auto [size, ext_tag, want] : {std::tuple{uint64_t{80}, tag, TRANSCRIBE_STATUS_OK},
                                     std::tuple{uint64_t{79}, tag, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
                                     std::tuple{uint64_t{8}, tag, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
                                     std::tuple{uint64_t{80}, tag ^ 1u, TRANSCRIBE_STATUS_INVALID_ARGUMENT}}) {
    ext.size = size;
    ext.tag = ext_tag;
    EXPECT_EQ(m.ops->validate_run_params(nullptr, rp), want) << size;
  }
}

// On the CPU, the blocks' Q4_0 matrices go into the CPU's repacking buffer type, whose layout is its
// own, and everything else (F16 matrices too, which have no repacked form here) into plain memory.
TEST(WhisperModel, MatricesGoIntoTheCpusExtraBufferTypeWhereItTakesThem) {
  // Both loaders must place the weights in the same way, so each format is tried.
  for (const char* file : {"q4_0.gguf", "q4_0.bin"}) {
    Loaded l(model_path(file));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << file;
    std::vector<std::string> types;
    for (ggml_backend_buffer_t b : l.m().weights) types.push_back(ggml_backend_buft_name(ggml_backend_buffer_get_type(b)));
    // The order matters too: the plain buffer first, then the repacked one.
    EXPECT_EQ(types, (std::vector<std::string>{"CPU", "CPU_REPACK"})) << file;
    // Not host memory means its bytes can't be read through the data pointer as ordinary Q4_0
    // rows.
    EXPECT_FALSE(ggml_backend_buffer_is_host(l.m().tensors.enc_blocks[0].q_w->buffer));
    EXPECT_TRUE(ggml_backend_buffer_is_host(l.m().tensors.token_embd->buffer));
  }
  Loaded f16(model_path("f16.gguf"));
  ASSERT_EQ(f16.status, TRANSCRIBE_STATUS_OK);
  // With nothing to repack, no second buffer may be created.
  EXPECT_EQ(f16.m().weights.size(), 1u);
}

TEST(WhisperModel, SessionsAreWhisperSessions) {
  Loaded l(model_path("f32.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 3;
  sp.kv_type = 2;
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(l.model, &sp, &s), TRANSCRIBE_STATUS_OK);
  auto* ws = dynamic_cast<transcribe::whisper::WhisperSession*>(s);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->n_threads, 3);
  EXPECT_EQ(ws->kv_type, 2);
  // The first call creates a context of 1 MiB. The next asks for 1 KiB and must keep the same one,
  // and the third asks for 2 MiB, which no longer fits, so the recorded size has to grow.
  ASSERT_TRUE(transcribe::whisper::ensure_compute_ctx(*ws, 1 << 20));
  ggml_context* first = ws->compute_ctx;
  ASSERT_TRUE(transcribe::whisper::ensure_compute_ctx(*ws, 1 << 10));
  EXPECT_EQ(ws->compute_ctx, first);  // large enough: reset and reused
  ASSERT_TRUE(transcribe::whisper::ensure_compute_ctx(*ws, 2 << 20));
  EXPECT_EQ(ws->compute_ctx_size, size_t{2} << 20);
  // The encoder of these models holds 16 positions, not a 30 s window, so a run stops there.
  std::vector<float> pcm(16000, 0.0f);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_STATUS_BACKEND_ERROR);
  // The session goes before the model it was opened on, which l frees at the end of the test.
  transcribe_session_free(s);
}

TEST(WhisperModel, UnknownLegacyTensorIsRefused) {
  engine_test::LogCapture log;
  Loaded l(model_path("extra.bin"));
  EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(l.model, nullptr);
  // The tensor's name is logged at info level although the load fails, so a search among the error
  // lines would miss it.
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_INFO,
                            "whisper-bin: unconsumed .bin tensor \"alignment_heads\" — this loader does not yet support it"));
}

TEST(WhisperModel, BrokenLegacyFilesAreRefused) {
  vorsaline::testing::TempDir dir;
  // The cases share one path. Each write truncates the file first, so nothing is left over from a
  // longer predecessor.
  const std::string path = (dir / "model.bin").string();
  struct Case {
    const char* what;
    void (*mutate)(whisper_test::LegacyFile&);
    transcribe_status status;
    const char* message;
  };
  // The first case needs no mutation: the default file satisfies the reader but holds a single
  // tensor, so the refusal comes from the loader's check for a complete model. The duplicate case
  // is just as incomplete, which shows that duplicates are reported before missing tensors.
  const Case list[] = {
      {"one tensor only", [](whisper_test::LegacyFile&) {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
       "whisper-bin: missing tensor \"encoder.positional_embedding\" (canonical \"enc.pos_emb.weight\") — .bin is "
       "incomplete or not a whisper model"},
      {"duplicate tensor",
       [](whisper_test::LegacyFile& f) { f.tensors.push_back(f.tensors.front()); }, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
       "whisper-bin: duplicate tensor \"encoder.conv1.bias\" in .bin"},
      {"64 mels", [](whisper_test::LegacyFile& f) { f.hparams[9] = 64; }, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, ""},
      {"cut in the filter bank", [](whisper_test::LegacyFile& f) { f.cut_at = 1000; }, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
  };
  for (const Case& c : list) {
    SCOPED_TRACE(c.what);
    whisper_test::LegacyFile file;
    c.mutate(file);
    file.write(path);
    engine_test::LogCapture log;
    Loaded l(path);
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.model, nullptr);
    if (*c.message != 0) {
      EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, c.message));
    }
  }

  // A real model cut inside its last payload.
  std::filesystem::copy_file(model_path("f32.bin"), path, std::filesystem::copy_options::overwrite_existing);
  // Three bytes off the end leave each header intact and only the last payload short, so the
  // reader has to compare offset and size with the file's length to notice.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  {
    engine_test::LogCapture log;
    Loaded l(path);
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "payload runs past end of file"));
  }
}

}  // namespace
}  // namespace engine_whisper_model_test
