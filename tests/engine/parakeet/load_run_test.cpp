// Parakeet loading refusals, bad input to a run, and the result records built from decoded tokens.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/records.h"
#include "blocks/q8_product.h"
#include "engine/wrapper/stenari.h"
#include "ggml.h"
#include "parakeet/decoder.h"
#include "parakeet/model.h"
#include "parakeet/run.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/loaded_model.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_load_run_test {
namespace {

using parakeet_test::make_model;
using parakeet_test::test_signal;

// A run of JSON members without the outer braces, so config() can add more. A key given again in
// the added text takes over: even_kernel appends "kernel":4 after the "kernel":3 here, and the
// load then reports 4.
const char* kBase =
    R"("head":"ctc","norm":"layer_norm","type":"F32","d_model":32,"n_heads":2,"d_ff":64,"n_layers":1,
       "kernel":3,"channels":8,"mels":80,"vocab":12,"seed":1)";

// Wraps kBase and the added members into one JSON object. The comma goes in only when there is
// something after it, because a trailing comma is not valid JSON.
std::string config(const std::string& extra) { return "{" + std::string(kBase) + (extra.empty() ? "" : "," + extra) + "}"; }

transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
  return engine_test::load_on_cpu(path, out);
}

// One model that must be refused. The name becomes the file's name and the trace label, and extra
// holds the members that spoil an otherwise loadable kBase model.
struct LoadCase {
  const char* name;
  std::string extra;
  // Text the error log must contain. It may be just a part of the logged line, such as the bare
  // tensor name in regular_stem_on_a_chunked_model.
  const char* message;
};

// Writes one spoiled model per case, then loads each and expects the same status for all of them,
// so the logged message is what tells one refusal from another. A case that failed for some other
// reason would be caught there.
TEST(ParakeetLoad, RefusesFilesThatWouldMisbehaveLater) {
  // Most cases use kv_override to make the metadata disagree with the rest of the model or leave
  // the accepted range. Examples: 3 heads do not divide a width of 32, 84 mels are 10.5 times 8,
  // and a window of 1024 exceeds an FFT of 512. In tdt_without_durations the head kind is
  // overridden on a CTC model, and the load already stops at the absent predictor.hidden key.
  const LoadCase cases[] = {
      {"subsampling_4", R"("kv_override":{"stt.parakeet.encoder.subsampling_factor":["uint32",4]})",
       "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
      {"even_kernel", R"("kernel":4)", "parakeet: conv_kernel (4) must be odd with symmetric convolution padding"},
      {"heads_do_not_divide", R"("kv_override":{"stt.parakeet.encoder.n_heads":["uint32",3]})",
       "parakeet: encoder d_model (32) not divisible by n_heads (3)"},
      {"tdt_without_durations", R"("kv_override":{"stt.parakeet.head_kind":["string","tdt"]},"pred":8,"joint":8)",
       "parakeet: required KV \"stt.parakeet.predictor.hidden\" missing or wrong type"},
      {"unknown_head", R"("kv_override":{"stt.parakeet.head_kind":["string","lstm"]})",
       "parakeet: unsupported head_kind \"lstm\" (allowed: tdt, rnnt, ctc)"},
      {"unknown_norm", R"("kv_override":{"stt.parakeet.encoder.conv_norm_type":["string","group_norm"]})",
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"odd_context_choices",
       R"("kv_override":{"stt.parakeet.encoder.att_context_size_choices":["int32_array",[70]]})",
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 1 (expected pairs)"},
      {"huge_context", R"("context":[20000,0])",
       "parakeet: attention and convolution contexts must be in [-1, 10000] (got 20000)"},
      {"mels_not_multiple_of_8", R"("mels":84)", "parakeet encoder: n_mels=84 not divisible by subsampling_factor=8"},
      {"win_over_fft", R"("kv_override":{"stt.frontend.win_length":["uint32",1024]})",
       "parakeet: frontend win_length (1024) > n_fft (512)"},
      {"missing_bias", R"("kv_override":{"stt.parakeet.encoder.use_bias":["bool",true]})",
       "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
      {"no_ctc_head", R"("drop_tensors":["head.ctc.weight"])", "parakeet: missing tensor \"head.ctc.weight\""},
      {"tokenizer_too_small",
       R"("kv_override":{"tokenizer.ggml.tokens":["string_array",["a","b"]]})",
       "parakeet: the head emits 12 token ids but the tokenizer has 2 tokens"},
      {"prompts", R"("kv_override":{"stt.parakeet.prompt.num_prompts":["uint32",2]})",
       "parakeet: language prompts (prompt.num_prompts > 0) are not supported"},
      {"speaker_kernel_at_layer_3", R"("spk_kernel":{},"kv_override":{"stt.parakeet.encoder.spk_kernel_layers":["int32_array",[0,3]]})",
       "parakeet: spk_kernel_layers entry 3 unsupported (only layer-0 injection implemented)"},
      {"speaker_kernel_conv", R"("spk_kernel":{},"kv_override":{"stt.parakeet.encoder.spk_kernel_type":["string","conv"]})",
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {"speaker_kernel_layers_uint", R"("kv_override":{"stt.parakeet.encoder.spk_kernel_layers":["uint32",0]})",
       "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
      {"speaker_kernel_without_tensors", R"("kv_override":{"stt.parakeet.encoder.spk_kernel_layers":["int32_array",[0]],
          "stt.parakeet.encoder.spk_kernel_type":["string","ff"]})",
       "enc.spk_kernel.0.0.weight"},
      {"background_kernel_without_tensors", R"("spk_kernel":{},"kv_override":{"stt.parakeet.encoder.add_bg_spk_kernel":["bool",true]})",
       "enc.bg_spk_kernel.0.0.weight"},
      {"buffered_style_without_menus",
       R"("kv_override":{"stt.parakeet.encoder.att_context_style":["string","chunked_limited_with_rc"]})",
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 0/0/0 entries"},
      {"regular_stem_on_a_chunked_model",
       R"("kv_override":{"stt.parakeet.encoder.att_context_style":["string","chunked_limited"]})",
       "enc.pre_encode.out.weight"},
      {"pos_emb_zero", R"("kv_override":{"stt.parakeet.encoder.pos_emb_max_len":["uint32",0]})",
       "parakeet: pos_emb_max_len must be in [1, 10000] (got 0)"},
  };
  vorsaline::testing::TempDir dir;
  // The specs are gathered first so that a single make_models call writes every file; the loop
  // below finds each one again by its case name plus ".gguf".
  std::vector<std::pair<std::string, std::string>> specs;
  for (const LoadCase& c : cases) specs.emplace_back(c.name, config(c.extra));
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), specs));
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    // A new capture for each case, so that a message logged by an earlier refusal cannot satisfy
    // this one.
    engine_test::LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path, &model), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // A refused load hands back no model, which is why this loop has nothing to free.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
  }
}

// Both chunked styles load; each accepts only its own stream extension, and never a run extension.
TEST(ParakeetLoad, ChunkedStylesAndTheirExtensions) {
  // The tags name the two stream extension records: the first is expected only on the
  // chunked_limited model, the second only on the chunked_limited_with_rc one.
  const uint32_t pkst = transcribe::make_tag("PKST"), pkbs = transcribe::make_tag("PKBS");
  const struct {
    const char* name;
    std::string extra;
    // The answers expected from ext_check in the stream slot. The regular model has false for
    // both, so it takes neither record.
    bool pkst, pkbs;
  } cases[] = {
      {"regular", "", false, false},
      {"chunked", R"("style":"chunked_limited","context":[70,13])", true, false},
      {"buffered",
       R"("context":[70,13],"kv_override":{"stt.parakeet.encoder.att_context_style":["string","chunked_limited_with_rc"],
          "stt.parakeet.encoder.att_chunk_left_choices":["int32_array",[70]],
          "stt.parakeet.encoder.att_chunk_chunk_choices":["int32_array",[7]],
          "stt.parakeet.encoder.att_chunk_right_choices":["int32_array",[1]]})",
       false, true},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(c.name, config(c.extra));
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), specs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(dir / (std::string(c.name) + ".gguf"), &model), 0);
    EXPECT_EQ(transcribe::parakeet::ext_check(model, TRANSCRIBE_EXT_STREAM, pkst), c.pkst);
    EXPECT_EQ(transcribe::parakeet::ext_check(model, TRANSCRIBE_EXT_STREAM, pkbs), c.pkbs);
    // The same two tags asked about in the run slot. The answer must be no even for the style that
    // accepts the tag for streams, so the check has to look at the slot as well as the tag.
    EXPECT_FALSE(transcribe::parakeet::ext_check(model, TRANSCRIBE_EXT_RUN, pkst));
    EXPECT_FALSE(transcribe::parakeet::ext_check(model, TRANSCRIBE_EXT_RUN, pkbs));
    transcribe_model_free(model);
  }
}

// Loads through the C++ wrapper instead of the C calls and reads back what a plain CTC model
// reports. kBase sets no attention style, and the model must then say that it cannot stream.
TEST(ParakeetLoad, CapabilitiesAndVariant) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "caps", config(""));
  auto model = stenari::Model::load(path.string(), stenari::Backend::cpu);
  ASSERT_TRUE(model.has_value());
  const stenari::Capabilities caps = model->capabilities();
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_FALSE(caps.streaming);
  EXPECT_EQ(caps.max_audio_ms, 400000);  // 5000 encoder frames of 80 ms
  // The configuration names no variant and its head is CTC, so this string does not follow from
  // the head kind.
  EXPECT_EQ(model->variant(), "tdt-0.6b-v2");
}

// Runs one session through a row of refused inputs with a good run after each, which shows that a
// refusal leaves neither the session nor its buffers in a state that spoils the next call.
TEST(ParakeetRun, BadInputGetsAStatusAndTheSessionStaysUsable) {
  vorsaline::testing::TempDir dir;
  // Lowers the limit to 100 encoder frames. At 80 ms a frame that is 8 seconds, so the inputs that
  // are too long can stay small; ten minutes would be 7500 frames.
  const auto path = make_model(dir.path(), "bad_input", config(R"("pos_emb_max_len":100)"));
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_STATUS_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // The thread count must be set between the params' init, which fills in the defaults, and the
  // session's init, which reads them.
  sp.n_threads = 1;  // tiny graphs: more threads only wait on each other
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);

  std::vector<float> good = test_signal(16000);
  std::vector<float> with_nan = good, with_inf = good;
  // The bad values sit at known places in otherwise good audio, because the expected messages name
  // the index of the offending sample (500 and 9000).
  with_nan[500] = std::numeric_limits<float>::quiet_NaN();
  with_inf[9000] = -std::numeric_limits<float>::infinity();
  const std::vector<float> ten_minutes(16000 * 600, 0.0f);
  // 129600 samples are 810 hops of 160, or 101.25 groups of eight hops, against a limit of 100.
  const std::vector<float> just_over(160 * 8 * 100 + 1600, 0.0f);  // just past 100 encoder frames
  struct Case {
    const char* name;
    const float* samples;
    int n;
    transcribe_status expected;
    // Null for input that is refused without a message to look for; the log and the emptied text
    // are then not checked.
    const char* message;
  };
  const Case cases[] = {
      {"zero length", good.data(), 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
      {"null samples", nullptr, 100, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
      {"one sample", good.data(), 1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "parakeet run: MelFrontend::compute failed"},
      {"NaN", with_nan.data(), 16000, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "parakeet run: sample 500 is not a finite number"},
      {"inf", with_inf.data(), 16000, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "parakeet run: sample 9000 is not a finite number"},
      {"ten minutes", ten_minutes.data(), static_cast<int>(ten_minutes.size()), TRANSCRIBE_STATUS_INPUT_TOO_LONG,
       "transcribe_capabilities.max_audio_ms"},
      {"just over the cap", just_over.data(), static_cast<int>(just_over.size()), TRANSCRIBE_STATUS_INPUT_TOO_LONG,
       "exceeds the model's limit of 100"},
  };
  // Each round ends with a good run, so from the second case on there is an earlier result in the
  // session when the bad input arrives. That gives the empty-text check below something to detect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::LogCapture log;
    EXPECT_EQ(transcribe_run(session, c.samples, c.n, nullptr), c.expected);
    if (c.message != nullptr) {
      // The family ran, so the earlier result is gone.
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
      EXPECT_EQ(transcribe_full_text(session), std::string());
    }
    // A good run right after works.
    EXPECT_EQ(transcribe_run(session, good.data(), static_cast<int>(good.size()), nullptr), TRANSCRIBE_STATUS_OK);
  }
  // A run of exactly the cap's length is accepted.
  const std::vector<float> at_cap(160 * 8 * 99, 0.01f);
  // 126720 samples are 792 hops of 160, or 99 times eight, one encoder frame's worth of samples
  // below the limit of 100. Together with the case just over the cap this brackets the limit from
  // both sides.
  EXPECT_EQ(transcribe_run(session, at_cap.data(), static_cast<int>(at_cap.size()), nullptr), TRANSCRIBE_STATUS_OK);
  // The session goes before the model it was made from.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// Sets a callback that asks to stop before the run begins, and expects both the status and the
// session's own flag to report it.
TEST(ParakeetRun, AbortBeforeTheRunAnswers13) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "abort", config(""));
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_STATUS_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;  // tiny graphs: more threads only wait on each other
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  // Answers yes at every poll, so the run is stopped at the first one it makes. The lambda
  // captures nothing, which is what lets it convert to a plain function pointer.
  session->abort_callback = [](void*) { return 1; };
  const std::vector<float> good = test_signal(16000);
  EXPECT_EQ(transcribe_run(session, good.data(), static_cast<int>(good.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(session->aborted);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// A tokenizer of pieces, as a "bpe" model file gives.
transcribe::Tokenizer pieces(std::vector<std::string> tokens) {
  transcribe::Tokenizer t;
  t.model = "bpe";
  t.kind = transcribe::VocabKind::pieces;
  t.tokens = std::move(tokens);
  // One type per token, all 1, the ordinary kind. The size is taken from t.tokens because the
  // parameter has been moved from by now; its own size could no longer be relied on.
  t.token_types.assign(t.tokens.size(), 1);
  return t;
}

// A model and a session filled in by hand, without a file, so that fill_result can be tested on
// chosen decoder output. The tests refer to the vocabulary by position, 0 for "Hello" up to 6 for
// "<ctl>", so inserting a piece would shift their ids.
struct ResultFixture {
  transcribe::parakeet::ParakeetModel model;
  transcribe::parakeet::ParakeetSession session;
  ResultFixture() {
    // The three bytes in front of some pieces mark the start of a word. The comma has none, so it
    // joins the word before it, and the mark shows up as a space in the text.
    model.vocab = pieces({"\xE2\x96\x81Hello", ",", "\xE2\x96\x81world", "<en-US>", "\xE2\x96\x81hi", "<abcde>", "<ctl>"});
    model.vocab.token_types[6] = 3;  // control
    // These three values set the length of an encoder frame: 8 x 160 / 16000 s = 80 ms. Every time
    // expected in the result tests is a multiple of it.
    model.hparams.subsampling_factor = 8;
    model.hparams.hop_length = 160;
    model.hparams.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  }
  // Builds a result from tokens written as {id, confidence, first frame, duration in frames}. The
  // old result is cleared first, so one fixture can be filled several times within a test. The
  // default timestamps value of 1 gives token times on this model.
  void fill(std::vector<transcribe::parakeet::DecodedToken> tokens, int timestamps = 1, bool keep = false) {
    session.clear_result();
    session.decoded = std::move(tokens);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.keep_special_tokens = keep ? 1 : 0;
    transcribe::parakeet::fill_result(session, model, p);
  }
};

TEST(ParakeetResult, WordsTextAndTimes) {
  ResultFixture f;
  // With 80 ms frames, token 0 covers frames 3 and 4, 240 to 400 ms; the comma starts at frame 5
  // and lasts nothing, 400 to 400; token 2 covers frame 6, 480 to 560. The segment spans from the
  // first start to the last end, 240 to 560.
  f.fill({{0, 0.9f, 3, 2}, {1, 0.8f, 5, 0}, {2, 0.7f, 6, 1}});
  const auto& s = f.session;
  ASSERT_TRUE(s.result_valid);
  EXPECT_EQ(s.text, "Hello, world");
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[0].t0_ms, 240);
  EXPECT_EQ(s.tokens[0].t1_ms, 400);
  EXPECT_EQ(s.tokens[1].t0_ms, s.tokens[1].t1_ms);  // duration 0
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[0].text, "Hello,");
  EXPECT_EQ(s.words[0].n_tokens, 2);
  EXPECT_EQ(s.words[1].text, "world");
  EXPECT_EQ(s.words[1].first_token, 2);
  // Tokens and words point at each other: a word holds its first token and a count, and a token
  // holds its word's index. Both directions have to agree.
  EXPECT_EQ(s.tokens[1].word, 0);
  EXPECT_EQ(s.tokens[2].word, 1);
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].t0_ms, 240);
  EXPECT_EQ(s.segments[0].t1_ms, 560);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
}

TEST(ParakeetResult, HiddenTokensAndTimestampKinds) {
  ResultFixture f;
  // Three kinds of token: a locale tag (3), an ordinary word (4) and a control token (6). Only the
  // word reaches the text and the token list, while raw_text still holds the tag.
  f.fill({{3, 1.0f, 0, 1}, {4, 1.0f, 1, 1}, {6, 1.0f, 2, 1}});
  EXPECT_EQ(f.session.text, "hi");
  EXPECT_NE(f.session.raw_text.find("<en-US>"), std::string::npos);
  EXPECT_EQ(f.session.tokens.size(), 1u);
  // With special tokens kept, the locale tag is listed next to the word.
  f.fill({{3, 1.0f, 0, 1}, {4, 1.0f, 1, 1}}, 1, true);
  EXPECT_EQ(f.session.tokens.size(), 2u);
  // Five lowercase letters between brackets is no locale tag.
  EXPECT_FALSE(transcribe::parakeet::is_hidden_token(f.model.vocab, 5));
  EXPECT_TRUE(transcribe::parakeet::is_hidden_token(f.model.vocab, 6));

  // Asking for word times drops the token list, so a word's token count must be 0 too; otherwise
  // it would point into an empty list.
  f.fill({{0, 1.0f, 1, 1}, {2, 1.0f, 2, 1}}, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_TRUE(f.session.tokens.empty());
  ASSERT_EQ(f.session.words.size(), 2u);
  EXPECT_EQ(f.session.words[1].n_tokens, 0);
  // With no timestamps the words go as well. One segment remains to carry the text, and its times
  // are zero.
  f.fill({{0, 1.0f, 1, 1}, {2, 1.0f, 2, 1}}, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_TRUE(f.session.words.empty());
  ASSERT_EQ(f.session.segments.size(), 1u);
  EXPECT_EQ(f.session.segments[0].t1_ms, 0);
  EXPECT_EQ(f.session.segments[0].text, "Hello world");
  // No decoded tokens at all leaves the session without a valid result, not with an empty one.
  f.fill({});
  EXPECT_FALSE(f.session.result_valid);
}

TEST(ParakeetResult, CollapseSpaces) {
  EXPECT_EQ(transcribe::parakeet::collapse_spaces("  a   b  "), "a b");
  EXPECT_EQ(transcribe::parakeet::collapse_spaces(""), "");
}

// Decoders on hand-made weights: the encoder output's coordinates are the logits.
TEST(ParakeetDecoders, CtcCollapseAndTies) {
  transcribe::parakeet::ParakeetDecoder dec;
  dec.head_kind = transcribe::parakeet::kHeadCtc;
  dec.d_enc = 3;
  dec.n_classes = 3;
  dec.blank = 2;
  // An identity matrix, and the bias below is zero, so each group of three encoder values comes
  // through unchanged as the scores of a, b and blank.
  dec.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  dec.ctc_b = {0, 0, 0};
  // a, a, blank, a, then a tie of a and b (a, the lower id, wins), then b.
  const std::vector<float> enc = {5, 0, 0, 5, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0, 5, 3, 3, 0, 0, 4, 0};
  std::vector<transcribe::parakeet::DecodedToken> out;
  ASSERT_EQ(transcribe::parakeet::decode_ctc(dec, enc.data(), 7, 3, 1, out), 0);
  std::vector<int> ids;
  for (const auto& t : out) ids.push_back(t.token);
  // Traced by frame: 0 emits a, 1 repeats it and is merged, 2 is blank, 3 emits a again because
  // the blank ended the repeat. Frame 4 is blank too, so the tie at frame 5 gives a third a, and
  // frame 6 gives b.
  EXPECT_EQ(ids, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(out[1].frame, 3);
  EXPECT_EQ(transcribe::parakeet::decode_ctc(dec, enc.data(), 7, 4, 1, out), 1);  // width mismatch
  // With a single class the only index is 0 and its probability is 1 whatever the score.
  EXPECT_EQ(transcribe::parakeet::argmax(enc.data(), 1), 0);
  EXPECT_FLOAT_EQ(transcribe::parakeet::token_confidence(enc.data(), 1), 1.0f);
}

// A transducer whose joint answers the same logits whatever the state: blank with duration 0.
transcribe::parakeet::ParakeetDecoder constant_tdt(int max_symbols, bool blank) {
  transcribe::parakeet::ParakeetDecoder dec;
  dec.head_kind = transcribe::parakeet::kHeadTdt;
  dec.pred_hidden = 1;
  dec.pred_vocab = 2;  // token 0 and the blank 1
  dec.embed = {0, 0};
  dec.lstm.resize(1);
  dec.lstm[0].wx.values.assign(4, 0.0f);
  dec.lstm[0].wh.values.assign(4, 0.0f);
  dec.lstm[0].bias.assign(4, 0.0f);
  dec.d_enc = 1;
  dec.joint_h = 1;
  // The joint's output is laid out with the token scores first, blank included, and one score per
  // entry of dec.durations after them: 2 + 2.
  dec.joint_n = 4;  // two tokens, durations {0, 1}
  dec.activation = "relu";
  dec.enc_w = {0};
  dec.enc_b = {0};
  dec.pred_w.values = {0};
  dec.pred_b = {0};
  dec.out_w.values = {0, 0, 0, 0};
  // Every weight is zero, so these biases are the logits. With blank false they are {1, 0, 1, 0},
  // token 0 with duration 0; with blank true they are {0, 1, 1, 0}, the blank with duration 0.
  dec.out_b = {blank ? 0.0f : 1.0f, blank ? 1.0f : 0.0f, 1.0f, 0.0f};  // duration 0 wins
  dec.durations = {0, 1};
  dec.max_symbols = max_symbols;
  dec.blank = 1;
  return dec;
}

TEST(ParakeetDecoders, TdtZeroDurationRules) {
  const std::vector<float> enc(4, 0.0f);
  std::vector<transcribe::parakeet::DecodedToken> out;
  // Tokens of duration 0: after max_symbols of them the frame advances.
  ASSERT_EQ(transcribe::parakeet::decode_tdt(constant_tdt(3, false), enc.data(), 4, 1, 1, out), 0);
  // Three tokens on each of four frames make 12. Index 2 is therefore the last token of frame 0
  // and index 3 the first of frame 1.
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(out[2].frame, 0);
  EXPECT_EQ(out[3].frame, 1);
  // Blank of duration 0 moves on at once.
  out.clear();
  EXPECT_EQ(transcribe::parakeet::decode_tdt(constant_tdt(10, true), enc.data(), 4, 1, 1, out), 0);
  EXPECT_TRUE(out.empty());
  // Without a per-frame cap the same blank repeats until the iteration cap.
  engine_test::LogCapture log;
  // A cap of 0 symbols means no cap. Nothing would then move the frame on, so the decoder has to
  // give up with its own error code instead of looping forever.
  EXPECT_EQ(transcribe::parakeet::decode_tdt(constant_tdt(0, true), enc.data(), 4, 1, 1, out), 8);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder: hit iteration cap (1088)"));
}


// An RNN-T with seeded random weights, so that tokens depend on the prediction network's state: by
// default a small one; with `hidden` etc. one whose LSTM and joint products are large enough to be
// split over threads.
transcribe::parakeet::ParakeetDecoder random_rnnt(int hidden = 3, int d_enc = 2, int joint_h = 4, int vocab = 4) {
  // All weights come from this one generator in turn, so adding or reordering a fill below changes
  // every matrix drawn after it. The standard does not fix the distribution's exact values, so
  // another standard library may give other weights.
  std::mt19937 rng(7);
  auto fill = [&](size_t n, int fan_in) {
    // Small models keep the weights that pinned the tests' tokens; large ones scale to their inputs.
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    // Keeps sums over many inputs from growing with the layer's width, which would saturate the
    // tanh. For 256 inputs the scale is 3 / 16 = 0.1875, so weights lie within about 0.28 of zero;
    // with 8 inputs or fewer they keep the full range of 1.5.
    const float scale = fan_in > 8 ? 3.0f / std::sqrt(static_cast<float>(fan_in)) : 1.0f;
    std::vector<float> v(n);
    for (float& x : v) x = scale * u(rng);
    return v;
  };
  const auto h = static_cast<size_t>(hidden);
  transcribe::parakeet::ParakeetDecoder dec;
  dec.head_kind = transcribe::parakeet::kHeadRnnt;
  dec.pred_hidden = hidden;
  dec.pred_vocab = vocab;  // the last one is the blank
  dec.embed = fill(static_cast<size_t>(vocab) * h, 1);
  dec.lstm.resize(2);
  for (auto& l : dec.lstm) {
    // Four gates, each with a hidden by hidden matrix, stored as one block of 4 x hidden rows.
    l.wx.values = fill(4 * h * h, hidden);
    l.wh.values = fill(4 * h * h, hidden);
    l.bias = fill(4 * h, 1);
  }
  dec.d_enc = d_enc;
  dec.joint_h = joint_h;
  dec.joint_n = vocab;
  dec.activation = "tanh";
  dec.enc_w = fill(static_cast<size_t>(joint_h) * d_enc, d_enc);
  dec.enc_b = fill(static_cast<size_t>(joint_h), 1);
  dec.pred_w.values = fill(static_cast<size_t>(joint_h) * h, hidden);
  dec.pred_b = fill(static_cast<size_t>(joint_h), 1);
  dec.out_w.values = fill(static_cast<size_t>(vocab) * joint_h, joint_h);
  dec.out_b = fill(static_cast<size_t>(vocab), 1);
  dec.max_symbols = 10;
  dec.blank = vocab - 1;
  return dec;
}

// `frames` encoder frames of `width` seeded random values.
std::vector<float> random_encoder_frames(int width, int frames) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> enc(static_cast<size_t>(width) * frames);
  for (float& x : enc) x = u(rng);
  return enc;
}

// Each list has `want`'s tokens, frames and confidences, bit for bit.
void expect_same_tokens(const std::vector<transcribe::parakeet::DecodedToken>& want,
                        std::initializer_list<const std::vector<transcribe::parakeet::DecodedToken>*> lists) {
  // The lists are passed as pointers so that they are not copied. The size is asserted before the
  // indexing below; a failed assertion leaves only this helper, and the calling test goes on.
  // Durations are not compared.
  for (const auto* list : lists) {
    ASSERT_EQ(list->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*list)[i].token, want[i].token) << i;
      EXPECT_EQ((*list)[i].frame, want[i].frame) << i;
      EXPECT_EQ((*list)[i].confidence, want[i].confidence) << i;
    }
  }
}

// The predictor's (4 x 256 rows of 2 x 256) and the joint's (600 rows of 512) products are split over
// the threads; the pointwise product of the prediction (512 rows of 256) is not. Every count gives
// the same bits: each row is summed on one thread in one order.
TEST(ParakeetDecoders, EveryThreadCountGivesTheSameTokens) {
  // Hidden size 256, encoder width 64, joint width 512 and 600 classes, the last of them the
  // blank.
  const auto dec = random_rnnt(256, 64, 512, 600);
  const std::vector<float> enc = random_encoder_frames(64, 30);
  std::vector<transcribe::parakeet::DecodedToken> one;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt(dec, enc.data(), 30, 64, 1, one), 0);
  std::set<int32_t> distinct;
  for (const auto& t : one) distinct.insert(t.token);
  // A decoder that repeated one token would agree with itself however its state was handled, so
  // the comparison means something only if the output varies.
  ASSERT_GE(distinct.size(), 5u) << "the fixture should emit tokens that depend on the state";
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<transcribe::parakeet::DecodedToken> many;
    ASSERT_EQ(transcribe::parakeet::decode_rnnt(dec, enc.data(), 30, 64, threads, many), 0);
    transcribe::parakeet::LstmState state;
    int32_t last = -1;
    std::vector<transcribe::parakeet::DecodedToken> streamed;
    // Pieces of 7 frames start at 0, 7, 14, 21 and 28, and the last one has only 2. The state and
    // last token carry over from piece to piece, and the offset numbers frames from the start of
    // the stream, so the result can be compared with the offline one directly.
    for (int offset = 0; offset < 30; offset += 7) {
      const int n = std::min(7, 30 - offset);
      ASSERT_EQ(transcribe::parakeet::decode_rnnt_stream(dec, enc.data() + 64 * offset, n, 64, state, last, offset,
                                                         threads, streamed),
                0);
    }
    expect_same_tokens(one, {&many, &streamed});
  }
}

// The matrix rounded through Q8_0, once as the quants and scales a Q8_0 file's load keeps and once
// as the floats a conversion gives.
void round_through_q8(transcribe::parakeet::HostMatrix& blocks, transcribe::parakeet::HostMatrix& floats, int n_cols) {
  const std::vector<float> v = blocks.values;
  const int64_t rows = static_cast<int64_t>(v.size()) / n_cols;
  // A Q8_0 block holds 32 values and each row is quantized on its own, so n_cols must be a
  // multiple of 32. The callers pass 256 and 512.
  std::vector<transcribe::Q8Block> q(v.size() / 32);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, rows, n_cols, nullptr);
  floats.values.resize(v.size());
  // The floats are expanded from the very blocks kept below. Comparing with the original values
  // instead would show the rounding error, not a difference between the two ways of multiplying.
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), floats.values.data(), static_cast<int64_t>(v.size()));
  transcribe::parakeet::keep_q8_blocks(q.data(), q.size(), blocks);
}

// The transducer's matrices kept as Q8_0 quants give the same bits as their converted floats: the
// same tokens, frames and confidences, offline and streamed, with the rows split over three threads
// (one thread sums each row as a split does: EveryThreadCountGivesTheSameTokens).
TEST(ParakeetDecoders, Q8MatricesDecodeAsTheirFloats) {
  auto quantized = random_rnnt(256, 64, 512, 600);
  // Copied before any rounding, so the embedding, the encoder projection and all biases are
  // identical in both decoders. Only the four LSTM matrices, pred_w and out_w are replaced.
  auto floats = quantized;
  const int h = quantized.pred_hidden;
  for (size_t l = 0; l < quantized.lstm.size(); ++l) {
    round_through_q8(quantized.lstm[l].wx, floats.lstm[l].wx, h);
    round_through_q8(quantized.lstm[l].wh, floats.lstm[l].wh, h);
  }
  round_through_q8(quantized.pred_w, floats.pred_w, h);
  // The row length here is the joint's width, 512, not the predictor's 256 used for the others.
  round_through_q8(quantized.out_w, floats.out_w, quantized.joint_h);
  const std::vector<float> enc = random_encoder_frames(64, 30);
  constexpr int threads = 3;
  std::vector<transcribe::parakeet::DecodedToken> a, b, streamed;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt(floats, enc.data(), 30, 64, threads, a), 0);
  ASSERT_EQ(transcribe::parakeet::decode_rnnt(quantized, enc.data(), 30, 64, threads, b), 0);
  transcribe::parakeet::LstmState state;
  int32_t last = -1;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt_stream(quantized, enc.data(), 30, 64, state, last, 0, threads, streamed),
            0);
  ASSERT_GE(a.size(), 5u);
  expect_same_tokens(a, {&b, &streamed});
}

TEST(ParakeetDecoders, RnntStreamChunksDecodeAsTheWhole) {
  const auto dec = random_rnnt();
  const std::vector<float> enc = random_encoder_frames(2, 40);
  std::vector<transcribe::parakeet::DecodedToken> whole;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt(dec, enc.data(), 40, 2, 1, whole), 0);
  ASSERT_GE(whole.size(), 5u);

  // Each list adds up to the 40 frames. The splits cover a single call, very uneven pieces
  // including one of a lone frame, and nearly equal ones.
  for (const std::vector<int>& chunks : {std::vector<int>{40}, {1, 3, 7, 29}, {13, 13, 14}}) {
    transcribe::parakeet::LstmState state;  // empty: starts from zeros
    int32_t last = 42;                      // ignored with an empty state
    int32_t offset = 0;
    std::vector<transcribe::parakeet::DecodedToken> streamed;
    for (int n : chunks) {
      ASSERT_EQ(transcribe::parakeet::decode_rnnt_stream(dec, enc.data() + 2 * offset, n, 2, state, last, offset, 1,
                                                         streamed),
                0);
      offset += n;
    }
    ASSERT_EQ(streamed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(streamed[i].token, whole[i].token) << i;
      EXPECT_EQ(streamed[i].frame, whole[i].frame) << i;
      // A transducer without durations gives every token a length of one frame.
      EXPECT_EQ(streamed[i].duration, 1);
      EXPECT_FLOAT_EQ(streamed[i].confidence, whole[i].confidence) << i;
    }
    // The last token comes back through the reference, since the next piece must feed it to the
    // prediction network. It is the last token emitted, even if blanks followed it.
    EXPECT_EQ(last, whole.back().token);
  }

  // A state of another shape starts again from zeros and last token -1: the first chunk of a fresh stream.
  transcribe::parakeet::LstmState wrong;
  // Two layers, as the decoder has, but 5 values wide where it needs 3. The ones and the last
  // token of 2 would change the output if they were used.
  wrong.h.assign(2, std::vector<float>(5, 1.0f));
  wrong.c.assign(2, std::vector<float>(5, 1.0f));
  int32_t last = 2;
  std::vector<transcribe::parakeet::DecodedToken> restarted;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt_stream(dec, enc.data(), 40, 2, wrong, last, 0, 1, restarted), 0);
  ASSERT_EQ(restarted.size(), whole.size());
  EXPECT_EQ(restarted.front().token, whole.front().token);
  // The state has been rebuilt in the decoder's own shape, so the next piece could go on from it.
  EXPECT_EQ(wrong.h[0].size(), 3u);

  engine_test::LogCapture log;
  // The width argument is 3 while the decoder expects 2. Each kind of refusal has its own return
  // value: 1 for the width, 2 for the head below.
  EXPECT_EQ(transcribe::parakeet::decode_rnnt_stream(dec, enc.data(), 40, 3, wrong, last, 0, 1, restarted), 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): enc d_model mismatch (got 3, expected 2)"));
  auto tdt = constant_tdt(3, false);
  // The width of 1 matches this decoder, so the head kind is the only reason left to refuse.
  EXPECT_EQ(transcribe::parakeet::decode_rnnt_stream(tdt, enc.data(), 4, 1, wrong, last, 0, 1, restarted), 2);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                      "RNN-T"));
}

}  // namespace
}  // namespace engine_parakeet_load_run_test
