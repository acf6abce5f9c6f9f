// The Voxtral engine against the independent numpy model of tools/voxtral/reference.py on the same
// random weights: the projector's audio tokens, the prefill's logits (with and without flash
// attention, in one graph and in chunks) and the greedy tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/voxtral/voxtral_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral/decoder.h"
#include "voxtral/run.h"

namespace engine_voxtral_reference_test {
namespace {

namespace vx = transcribe::voxtral;
using engine_test::relative_difference;

// Each case runs the engine once through the public call, then hands that run's mel frames and
// prompt to the numpy model. Features and prompt are thus shared, and a difference points to the
// encoder, projector or decoder.
TEST(VoxtralReference, ProjectorPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    transcribe_run_params params;
    // With windows of 5120 samples, 9000 samples fill two, 4000 one and 12000 three, the last one
    // only in part in each case.
    int samples;
  } cases[] = {
      {"two_windows", voxtral_test::config(), voxtral_test::params(), 9000},
      {"one_layer_german", voxtral_test::config(R"("layers":1,"dec_layers":1,"seed":9,"rope_theta":1000000.0)"),
       voxtral_test::params("de"), 4000},
      {"three_windows_gqa4_translate",
       voxtral_test::config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"downsample":2,"seed":11)"),
       voxtral_test::params(nullptr, 1, "fr"), 12000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(voxtral_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    voxtral_test::Loaded l = voxtral_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const vx::HParams& hp = l.m().hparams;
    const auto audio = engine_test::test_signal(c.samples);
    // The run leaves its mel frames, audio tokens and text on the session, where the checks below
    // read them.
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &c.params);
    // Random weights may never produce the end token, so a run stopped by its length limit is
    // accepted too.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const int frames = static_cast<int>(l.s().mel.size()) / hp.num_mel_bins;
    const int N = static_cast<int>(l.s().audio.size()) / hp.dec_hidden;
    // Rounds up: (9000 + 5119) / 5120 is 2 in whole numbers, which at 16 positions and a factor of
    // 4 gives 8 audio tokens.
    const int windows = (c.samples + voxtral_test::kWindowSamples - 1) / voxtral_test::kWindowSamples;
    EXPECT_EQ(N, windows * hp.max_source_positions / hp.downsample_factor);
    std::vector<int32_t> prompt;
    ASSERT_EQ(vx::build_prompt(l.m().vocab, hp, l.m().control, N, c.params, prompt), 0);

    voxtral_test::Reference ref;
    ASSERT_TRUE(voxtral_test::reference_run(path, l.s().mel, frames, prompt, 20, ref));
    ASSERT_EQ(ref.N, N);
    // The comparison reads both buffers through bare pointers with one length, so the sizes must
    // agree first.
    ASSERT_EQ(ref.audio.size(), l.s().audio.size());
    EXPECT_LT(relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 1e-3);

    // The prefill in one graph (the prompt is shorter than the default chunk) and in chunks that
    // split the audio, on the session's F32 cache.
    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash ? "flash" : "soft-max");
      l.s().flash_decoder = flash;
      std::vector<float> single, chunked;
      ASSERT_EQ(vx::prefill(l.s(), l.m(), prompt, N, single), TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(single.size(), ref.logits.size());
      EXPECT_LT(relative_difference(single.data(), ref.logits.data(), single.size()), 1e-3);
      // One token per graph, five, and all but the last token, which leaves a final chunk of one.
      for (int chunk : {1, 5, static_cast<int>(prompt.size()) - 1}) {
        ASSERT_EQ(vx::prefill_chunked(l.s(), l.m(), prompt, N, chunk, chunked), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(chunked.size(), single.size());
        // Tighter than the limit against numpy, because here the engine is compared with itself.
        EXPECT_LT(relative_difference(chunked.data(), single.data(), single.size()), 1e-4) << chunk;
        // Each prefill must restart the cache. If it appended to the one before, the count would
        // exceed the prompt length.
        EXPECT_EQ(l.s().kv.n_past, static_cast<int>(prompt.size()));
      }
    }
    // The run's first twenty tokens are the reference's.
    std::vector<int32_t> want(ref.tokens.begin(), ref.tokens.end());
    // The engine's text doesn't include the end token, so it is dropped before decoding.
    if (!want.empty() && want.back() == hp.eos_id) want.pop_back();
    const std::string text = l.m().vocab.decode(want.data(), static_cast<int>(want.size()));
    // The engine may go on past the reference's twenty tokens, so only the beginning of its text
    // is compared.
    EXPECT_EQ(l.s().raw_text.substr(0, text.size()), text);
    // If the reference reached the end token, the engine must have stopped at the same place, with
    // the whole text equal and no truncation.
    if (ref.tokens.back() == hp.eos_id) {
      EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(l.s().raw_text, text);
    }
  }
}

}  // namespace
}  // namespace engine_voxtral_reference_test
