// Tensor dumps inside the stream steps. With dumps on, a cache-aware stream caches the layers'
// normalised inputs (so that the caches can be dumped and compared) instead of their projected keys
// and values: both must give the same tokens. The dump folder is read once per process, so the
// dumping stream runs in a child process of this test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/parakeet/stream_support.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_stream_dump_test {
namespace {

const char* kModelVariable = "VORSALINE_TEST_STREAM_DUMP_MODEL";
const char* kOutVariable = "VORSALINE_TEST_STREAM_DUMP_OUT";

std::string model_config(const char* style, const char* extra) {
  return R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":3,
      "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"blank_bias":-0.3,"seed":14,"style":")" +
         std::string(style) + "\"," + extra + "}";
}

// The model's tokens, one "id t0 t1" line each.
std::string streamed_tokens(const std::filesystem::path& model) {
  const std::vector<float> audio = parakeet_test::test_signal(20000);
  parakeet_test::Loaded l(model);
  if (l.session == nullptr) return "load failed: " + model.string();
  std::ostringstream out;
  for (const auto& t : parakeet_test::stream(l.session, audio, 1600).tokens) out << t.id << " " << t.t0 << " " << t.t1 << "\n";
  return out.str();
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs in the child only, where the dump folder was set before the engine read it.
TEST(ParakeetStreamDumps, ChildStreamsWithDumps) {
  const char* model = std::getenv(kModelVariable);
  const char* out = std::getenv(kOutVariable);
  if (model == nullptr || out == nullptr) GTEST_SKIP() << "runs as the child of DumpsOnAndOffGiveTheSameTokens";
  std::ofstream(out) << streamed_tokens(model);
}

TEST(ParakeetStreamDumps, DumpsOnAndOffGiveTheSameTokens) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(parakeet_test::make_models(
      dir.path(),
      {{"cache_aware", model_config("chunked_limited", R"("context":[4,1],"conv_context":[8,0],
                                    "kv_override":{"stt.frontend.normalize":["string","none"]})")},
       {"buffered", model_config("chunked_limited_with_rc", R"("chunk_menus":[[4],[2],[1]])")}}));
  // Cache-aware: the window, the caches of layers 0, 1 and 2 around each chunk, the frames and the
  // filled cache length. Buffered: each window's audio, its encoder stages and the frames decoded.
  const std::vector<std::pair<const char*, const char*>> expected[] = {
      {{"stream.chunk.0.mel_in", "\"shape\": [80, 16]"},
       {"stream.chunk.1.cache_lc_in_0", "\"shape\": [4, 64]"},
       {"stream.chunk.1.cache_lt_in_1", "\"shape\": [64, 8]"},
       {"stream.chunk.1.cache_lc_out_2", "\"stage\": \"streaming.cache_out\""},
       {"stream.chunk.1.enc_out", "\"shape\": [2, 64]"},
       {"stream.chunk.2.channel_len", "\"shape\": [1]"}},
      {{"stream.chunk.0.audio_in", "\"shape\": [3840]"},
       {"stream.chunk.3.enc.final", "\"stage\": \"encoder.final\""},
       {"stream.chunk.3.enc.block.0.after_attn", "\"stage\": \"encoder.block0.attn\""},
       {"stream.chunk.3.enc.block.1.out", "\"stage\": \"encoder.block.mid.out\""},
       {"stream.chunk.3.enc.block.2.out", "\"stage\": \"encoder.block.last.out\""},
       {"stream.chunk.3.enc_out", "\"shape\": [2, 64]"}},
  };
  int i = 0;
  for (const char* name : {"cache_aware", "buffered"}) {
    const auto model = dir.path() / (std::string(name) + ".gguf");
    const std::string off = streamed_tokens(model);
    ASSERT_NE(off.find(' '), std::string::npos) << name << ": no tokens: " << off;
    const auto dumps = dir.path() / (std::string(name) + ".dumps");
    std::filesystem::create_directory(dumps);
    const auto out = dir.path() / (std::string(name) + ".tokens");
    const auto log = dir.path() / (std::string(name) + ".log");
    const std::string command = "TRANSCRIBE_DUMP_DIR=" + dumps.string() + " " + kModelVariable + "=" +
                                model.string() + " " + kOutVariable + "=" + out.string() + " " +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=ParakeetStreamDumps.ChildStreamsWithDumps > " + log.string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(log);
    EXPECT_EQ(slurp(out), off) << name;
    for (const auto& [dump, text] : expected[i++]) {
      const std::string json = slurp(dumps / (std::string(dump) + ".json"));
      EXPECT_NE(json.find(text), std::string::npos) << dump << ":\n" << json;
    }
  }
}

}  // namespace
}  // namespace engine_parakeet_stream_dump_test
