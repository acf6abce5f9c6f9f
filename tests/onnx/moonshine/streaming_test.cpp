/*
 * Exercises the streaming Moonshine engine with toy graphs for its five components, from the audio
 * frontend to the decoder. Whole-model tests load a fixture directory or a changed temporary copy
 * and transcribe audio whose first sample picks a token program, so the text tells whether the
 * components worked together. Other tests cover load errors and the choice among component files.
 * The config, tokenizer and token-text tests call the parsers and the id decoder directly, without
 * running a graph.
 */
#include "onnx/moonshine/streaming.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/moonshine/moonshine_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace onnx_moonshine_streaming_test {

namespace st = olvane::onnx::moonshine::streaming;
using olvane::EngineError;
using olvane::onnx::session::Quantization;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using moonshine_test::program;
using vorsaline::testing::TempDir;

namespace {

namespace fs = std::filesystem;

// The toy streaming model of tools/onnx/make_fixtures.py: the first sample selects a program (1
// "hello, world", 2 nothing, 3 "x" eight times, 4 "x" for ever, 5 byte and control tokens, 0 "a b"
// until the cap, 6 the number of frontend runs in words); the decoder answers "broken" when the
// frontend's state was not fed back.
fs::path fixture_dir() { return vorsaline::testing::fixture_path("onnx/moonshine_streaming"); }
// Replacement graphs, stored as .onnx. In a copy of the fixture the component's .ort file must be
// removed too, because it would win over them.
fs::path part(std::string_view name) { return vorsaline::testing::fixture_path("onnx/moonshine_streaming_parts") / name; }

// The enclosing braces are left out so that a test can append fields and close the object itself.
// A field appended again overrides the one here, since the JSON parser keeps the last of equal
// keys; the refusal cases rely on that. The values recur in expected errors, such as vocab_size
// 24.
constexpr const char* kGeometry =
    R"("encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4, "vocab_size": 24, "d_model_frontend": 3, "c1": 5)";


st::StreamingModel load_fixture(const fs::path& dir = fixture_dir()) {
  auto model = st::load(dir, Quantization::none, 0);
  EXPECT_TRUE(model) << model.error().message();
  return std::move(*model);
}

std::string transcribe(st::StreamingModel& model, const std::vector<float>& audio) {
  return moonshine_test::text_of(st::transcribe(model, audio));
}

fs::path variant_dir(const TempDir& dir, std::initializer_list<std::pair<const char*, fs::path>> changes) {
  return moonshine_test::copy_with(dir, fixture_dir(), changes);
}

// Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
// statement, so the file is complete before a load reads it.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

TEST(MoonshineStreamingTest, LoadsTheOrtComponentsConfigAndTokens) {
  LogCapture logs;
  auto model = load_fixture();
  EXPECT_EQ(model.config.encoder_dim, 4u);
  EXPECT_EQ(model.config.eos_id, 2u);
  EXPECT_EQ(model.config.c2, 7u);
  EXPECT_EQ(model.config.total_lookahead, 3u);
  EXPECT_EQ(model.config.max_seq_len, 448u);
  ASSERT_EQ(model.tokens.size(), 20u);
  // The position in the list is the token id, so an empty entry must keep its place; dropping it
  // would shift the ids after it.
  EXPECT_EQ(model.tokens[0], "");
  EXPECT_EQ(model.tokens[3], "\xE2\x96\x81hello");
  std::vector<std::string> lines;
  for (const auto& l : logs.lines(Level::info))
    if (l.target == "olvane::onnx::moonshine::streaming") lines.push_back(l.message);
  std::vector<std::string> expected;
  for (const char* c : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"})
    expected.push_back("Loading streaming model component: " + (fixture_dir() / (std::string(c) + ".ort")).string());
  expected.push_back("Loaded streaming model from " + fixture_dir().string());
  // Comparing whole lists fixes the order, components first and summary last, and rules out
  // further info lines from this target.
  EXPECT_EQ(lines, expected);
}

TEST(MoonshineStreamingTest, ProgramsDecodeThroughTheFiveComponents) {
  LogCapture logs;
  auto model = load_fixture();
  const struct {
    int program;
    const char* text;
  } cases[] = {
      {1, "hello, world"},
      {2, ""},
      {3, "x x x x x x x x"},            // eight in a row all stand
      {4, "x x x x x x x x"},            // the ninth stops decoding
      {5, "\xEF\xBF\xBD<>"},             // E2 96 + 81 joined, then a space trimmed; "<ctrl>", id 21, "" dropped
      {0, "a b a b a b a b a b a b a"},  // 2 s at 6.5 tokens per second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(transcribe(model, program(c.program, 32000)), c.text);
  }
  // Program 3 ends after eight repeats and must not add a warning, so program 4 accounts for the
  // single one.
  EXPECT_EQ(moonshine_test::guard_stops(logs, 7), 1);
}

TEST(MoonshineStreamingTest, AudioGoesToTheFrontendInChunksOf1280) {
  auto model = load_fixture();
  // Program 6 answers with the number of frontend runs. 1280 samples fill one chunk; with 1281 the
  // sample left over still gets a run of its own, so the end of the audio is not lost.
  const std::pair<std::size_t, const char*> cases[] = {{1280, "one"}, {1281, "two"}, {2560, "two"}, {3841, "three"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(transcribe(model, program(6, n)), text) << n;
  EXPECT_EQ(transcribe(model, std::vector<float>{}), "");
  // The same model serves call after call: nothing is carried over.
  EXPECT_EQ(transcribe(model, program(1, 16000)), "hello, world");

  // The cap is 6.5 tokens per second rounded up, then limited by max_seq_len. 16000 samples give
  // 6.5 and so 7, 1280 give 0.52 and so 1, and 160000 would give 65 but stop at 50.
  const struct {
    std::size_t samples;
    std::uint64_t max_seq_len;
    std::size_t cap;
  } caps[] = {{16000, 448, 7}, {32000, 448, 13}, {1280, 448, 1}, {0, 448, 0}, {160000, 50, 50}, {32000, 3, 3}};
  for (const auto& c : caps) EXPECT_EQ(st::max_tokens(c.samples, c.max_seq_len), c.cap) << c.samples;

  TempDir dir;
  auto capped = variant_dir(dir, {{"streaming_config.json", {}}});
  // Doubled braces come out as single ones, which makes the geometry a full object. bos_id is
  // spelled out because an absent one is read as 0.
  write(capped / "streaming_config.json", fmt::format(R"({{{}, "bos_id": 1, "eos_id": 2, "max_seq_len": 3}})", kGeometry));
  auto short_model = load_fixture(capped);
  // The duration alone would allow 13 tokens; max_seq_len cuts the text to 3.
  EXPECT_EQ(transcribe(short_model, program(0, 32000)), "a b a");
}

TEST(MoonshineStreamingTest, FrontendWithoutFramesGivesNothingAndRunsNothingElse) {
  TempDir dir;
  // The short encoder would fail the call if it ran.
  auto silent = variant_dir(dir, {{"frontend.ort", {}}, {"encoder.ort", {}}});
  fs::copy_file(part("frontend_silent.onnx"), silent / "frontend.onnx");
  fs::copy_file(part("encoder_short.onnx"), silent / "encoder.onnx");
  auto model = load_fixture(silent);
  EXPECT_EQ(transcribe(model, program(1, 4000)), "");
}

TEST(MoonshineStreamingTest, ComponentsThatBreakTheProtocolFailTheCall) {
  const struct {
    const char* name;
    const char* component;
    const char* part;
    std::string detail;
  } cases[] = {
      {"encoder returns a frame less", "encoder", "encoder_short.onnx",
       "Encoder window misaligned: start=0, new_frames=2, total=1"},
      {"logits shorter than the vocabulary", "decoder_kv", "decoder_short_logits.onnx", "logits has 23 values, expected at least 24"},
      {"self cache of one head", "decoder_kv", "decoder_one_head.onnx",
       "out_k_self has shape [2,1,1,1,4], expected [2, 1, 2, positions, 4]"},
  };
  // These graphs load, since their outputs are compared with the config during the run. The
  // one-head cache fails because its third dimension must equal nheads, 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The list given to variant_dir holds a pointer into this string, so the string must outlive
    // that call.
    const std::string ort = std::string(c.component) + ".ort";
    auto model_dir = variant_dir(dir, {{ort.c_str(), {}}});
    fs::copy_file(part(c.part), model_dir / (std::string(c.component) + ".onnx"));
    auto model = load_fixture(model_dir);
    auto result = st::transcribe(model, program(1, 1280));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Inference);
    EXPECT_EQ(result.error().detail(), c.detail);
  }

  auto model = load_fixture();
  // A fresh state has no memory yet, and the call reports that as an error instead of returning an
  // empty cache.
  st::StreamState state;
  auto empty = st::compute_cross_kv(model, state);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail(), "Memory is empty, cannot compute cross K/V");
}

TEST(MoonshineStreamingTest, BrokenDirectoriesFailToLoad) {
  const struct {
    const char* name;
    const char* target;
    std::string text;  // written instead; "dir" makes a folder; empty removes the file
    EngineError::Kind kind;
    std::string detail;  // "{}" is the target's path; empty: any message
  } cases[] = {
      {"no config", "streaming_config.json", "", EngineError::Kind::ModelNotFound, "{}"},
      {"config is a folder", "streaming_config.json", "dir", EngineError::Kind::Io, ""},
      {"config not JSON", "streaming_config.json", "{\"depth\": 2,\n\"c1\": }", EngineError::Kind::Config,
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 2 column 7"},
      {"no adapter", "adapter.ort", "", EngineError::Kind::ModelNotFound, "{}"},
      {"decoder not a model", "decoder_kv.ort", "not a model", EngineError::Kind::Inference, ""},
      {"no tokens file", "tokenizer.bin", "", EngineError::Kind::ModelNotFound, "{}"},
      {"tokens file empty", "tokenizer.bin", std::string("\x05" "ab", 3), EngineError::Kind::Config,
       "No tokens found in tokenizer.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto model_dir = variant_dir(dir, {{c.target, {}}});
    if (c.text == "dir") fs::create_directory(model_dir / c.target);
    else if (!c.text.empty()) write(model_dir / c.target, c.text);
    auto model = st::load(model_dir, Quantization::none, 0);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), c.kind) << model.error().message();
    std::string expected = c.detail == "{}" ? (model_dir / c.target).string() : c.detail;
    if (!expected.empty()) {
      EXPECT_EQ(model.error().detail(), expected);
    }
  }
}

TEST(MoonshineStreamingTest, ComponentFilePreference) {
  LogCapture logs;
  // The log shows which file was opened. Lines pile up over the test, so the last match belongs to
  // the latest load; 35 is the length of the prefix, and the path follows it.
  auto chosen = [&] {
    std::string last;
    for (const auto& l : logs.lines(Level::info))
      if (l.message.starts_with("Loading streaming model component: ")) last = l.message.substr(35);
    return fs::path(last).filename().string();
  };
  TempDir dir;
  const fs::path d = dir.path();
  fs::copy_file(part("encoder_short.onnx"), d / "encoder.onnx");
  fs::copy_file(part("encoder_short.onnx"), d / "encoder.int8.onnx");
  ASSERT_TRUE(st::load_component(d, Quantization::int8, 0, "encoder"));
  EXPECT_EQ(chosen(), "encoder.int8.onnx");
  ASSERT_TRUE(st::load_component(d, Quantization::none, 2, "encoder"));
  EXPECT_EQ(chosen(), "encoder.onnx");
  // The .ort format outranks quantization: a plain encoder.ort now wins over encoder.int8.onnx
  // although int8 is asked for.
  fs::copy_file(fixture_dir() / "encoder.ort", d / "encoder.ort");
  ASSERT_TRUE(st::load_component(d, Quantization::int8, 0, "encoder"));
  EXPECT_EQ(chosen(), "encoder.ort");
  fs::copy_file(fixture_dir() / "encoder.ort", d / "encoder.int8.ort");
  ASSERT_TRUE(st::load_component(d, Quantization::int8, 0, "encoder"));
  EXPECT_EQ(chosen(), "encoder.int8.ort");
  // With no fp16 file present the plain .ort serves, and the int8 one is not taken in its place.
  ASSERT_TRUE(st::load_component(d, Quantization::fp16, 0, "encoder"));
  EXPECT_EQ(chosen(), "encoder.ort");

  const std::pair<Quantization, const char*> missing[] = {
      {Quantization::none, "frontend.ort"}, {Quantization::int4, "frontend.int4.ort"}, {Quantization::fp16, "frontend.fp16.ort"}};
  // When nothing matches, the error names the preferred candidate, the .ort file with the
  // requested suffix, and not the fallbacks.
  for (const auto& [q, first] : missing) {
    auto none = st::load_component(d, q, 0, "frontend");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), EngineError::Kind::ModelNotFound);
    EXPECT_EQ(none.error().detail(), (d / first).string());
  }
}

TEST(MoonshineStreamingConfigTest, ValueRuleAndGeometry) {
  auto with = [](std::string extra) { return fmt::format("{{{}{}}}", kGeometry, extra); };
  // A value counts when it is a JSON integer from 0 to 2^63 - 1; others read as 0, and for
  // max_seq_len 0 means the default of 448. So 12.5, "100", -100 and 2^63 end at 448, while 100
  // stands.
  const std::pair<std::string, std::uint64_t> seq_lens[] = {
      {"", 448}, {R"(, "max_seq_len": 0)", 448}, {R"(, "max_seq_len": 12.5)", 448}, {R"(, "max_seq_len": "100")", 448},
      {R"(, "max_seq_len": 100)", 100}, {R"(, "max_seq_len": -100)", 448}, {R"(, "max_seq_len": 9223372036854775808)", 448}};
  for (const auto& [extra, want] : seq_lens) {
    auto c = st::parse_config(with(extra));
    ASSERT_TRUE(c) << extra << ": " << c.error().message();
    EXPECT_EQ(c->max_seq_len, want) << extra;
    EXPECT_EQ(c->bos_id, 0u);
    EXPECT_EQ(c->frame_len, 0u);
  }
  auto ids = st::parse_config(with(R"(, "bos_id": 7, "eos_id": -1, "c2": 9223372036854775807, "other": true)"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->bos_id, 7u);
  EXPECT_EQ(ids->eos_id, 0u);
  EXPECT_EQ(ids->c2, 9223372036854775807u);

  const std::string part_message = "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0";
  // The three fields of part_message are checked before the ranges, which is why [] gives that
  // message and not the one about encoder_dim. Negative values have become 0 by then, so head_dim
  // -1 is reported as "got 0".
  const std::pair<std::string, std::string> refused[] = {
      {"[]", part_message},
      {R"({"decoder_dim": 288, "depth": 6, "vocab_size": 32768})",
       "Invalid streaming config: encoder_dim must be between 1 and 65536, got 0"},
      {with(R"(, "depth": 0)"), part_message},
      {with(R"(, "vocab_size": -3)"), part_message},
      {with(R"(, "decoder_dim": "4")"), part_message},
      {with(R"(, "nheads": 0)"), "Invalid streaming config: nheads must be between 1 and 65536, got 0"},
      {with(R"(, "head_dim": -1)"), "Invalid streaming config: head_dim must be between 1 and 65536, got 0"},
      {with(R"(, "c1": 65537)"), "Invalid streaming config: c1 must be between 1 and 65536, got 65537"},
      {with(R"(, "d_model_frontend": 9223372036854775807)"),
       "Invalid streaming config: d_model_frontend must be between 1 and 65536, got 9223372036854775807"},
      {with(R"(, "vocab_size": 16777217)"), "Invalid streaming config: vocab_size must be between 1 and 16777216, got 16777217"},
      {"{\"depth\": 1", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 11"},
  };
  for (const auto& [text, message] : refused) {
    auto c = st::parse_config(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(c.error().detail(), message) << text;
  }
}

TEST(MoonshineStreamingConfigTest, TokenizerBytes) {
  // A length under 128 takes one byte. From 128 on, the first byte has its high bit set and holds
  // the low seven bits, and the second counts 128s: 0x81 0x01 is 1 + 1 x 128 = 129, the size of
  // this token.
  const std::string long_token(129, 'z');
  const struct {
    std::string bytes;
    std::vector<std::string> tokens;  // empty: "No tokens found in tokenizer.bin"
  } cases[] = {
      {std::string("\x00\x02hi\x81\x01", 6) + long_token, {"", "hi", long_token}},
      {"\x03" "ab", {}},
      {"\x01" "a\x03" "b", {"a"}},
      {"", {}},
      {"\x85", {}},                                           // a second length byte is missing
      {std::string("\x01\xff\x80\x00", 4), {"\xff", ""}},     // raw bytes; 0x80 0x00 is an empty token too
      {std::string("\x00\xff\xff", 3), {""}},                 // 32,767 bytes announced, none there
  };
  // A token cut off by the end of the bytes is dropped and those before it stay, so "a" survives
  // the short entry after it. Parsing fails when the list ends up empty; a single empty token is
  // enough to pass.
  for (const auto& c : cases) {
    auto tokens = st::parse_tokenizer(c.bytes);
    if (c.tokens.empty()) {
      ASSERT_FALSE(tokens);
      EXPECT_EQ(tokens.error().kind(), EngineError::Kind::Config);
      EXPECT_EQ(tokens.error().detail(), "No tokens found in tokenizer.bin");
    } else {
      ASSERT_TRUE(tokens);
      EXPECT_EQ(*tokens, c.tokens);
    }
  }
}

TEST(MoonshineStreamingConfigTest, TokenText) {
  auto model = load_fixture();
  // Ids index this list of ten, so 10 is the first one outside.
  model.tokens = {"", "<s>", "\xE2\x96\x81hi", "<>", "<x", "\xE2\x96", "\x81", "\xC3", "\xE3\x80\x80", "a"};
  const struct {
    std::vector<std::int64_t> ids;
    const char* text;
  } cases[] = {
      {{1, 2, 9, 2}, "hia hi"},         // the control token "<s>" dropped
      {{3, 4, 0}, "<><x"},               // too short or not closed: not control tokens
      {{5, 6, 9}, "a"},                   // the joined U+2581 is a space, trimmed
      {{7, 9}, "\xEF\xBF\xBD" "a"},       // a lone lead byte
      {{8, 9, 8}, "a"},                   // Unicode white space trimmed at both ends
      {{-1, 10, 99}, ""},                 // ids outside the list
  };
  // Bytes are joined before U+2581 becomes a space, so a marker split over ids 5 and 6 still acts
  // as one. Trimming comes last and spares inner spaces: " hia hi" becomes "hia hi".
  for (const auto& c : cases) EXPECT_EQ(st::decode_tokens(model, c.ids), c.text);
}

}  // namespace onnx_moonshine_streaming_test
