// The engine's Parakeet encoder and decoders against the independent numpy implementation, on small
// models with random weights that both read from the same GGUF file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "blocks/q8_product.h"
#include "engine/wrapper/stenari.h"
#include "parakeet/encoder.h"
#include "parakeet/model.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/support/temp_dir.h"

namespace engine_parakeet_reference_test {
namespace {

using parakeet_test::make_model;
using parakeet_test::Reference;
using parakeet_test::run_reference;
using parakeet_test::test_signal;

struct Case {
  const char* name;
  const char* config;
  double tolerance;  // largest |engine - reference| over the largest |reference|
};

// F32 weights must agree to 1e-3. F16 and Q8_0 weights also round the activations inside ggml's
// products (the reference uses the same dequantised weights in double precision), hence the wider
// bound there; the decoded tokens must still be identical, so the quantised models use seeds whose
// per-frame winners are not near ties (seed 3 in Q8_0 has one frame whose two best classes differ
// by less than the activation rounding).
const Case kCases[] = {
    {"ctc_layer_norm_f32",
     R"({"head":"ctc","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":40,"seed":3,"blank_bias":1.0})",
     1e-3},
    {"ctc_batch_norm_bias_xscaling_f32",
     R"({"head":"ctc","norm":"batch_norm","type":"F32","d_model":96,"n_heads":3,"d_ff":192,"n_layers":2,
         "kernel":5,"channels":8,"mels":128,"vocab":30,"use_bias":true,"xscaling":true,"seed":4})",
     1e-3},
    {"ctc_window_f32",
     R"({"head":"ctc","norm":"layer_norm","type":"F32","d_model":64,"n_heads":2,"d_ff":128,"n_layers":2,
         "kernel":3,"channels":8,"mels":80,"vocab":20,"context":[5,2],"seed":5})",
     1e-3},
    {"tdt_batch_norm_f32",
     R"({"head":"tdt","norm":"batch_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"durations":[0,1,2,3,4],
         "blank_bias":0.0,"seed":6})",
     1e-3},
    {"rnnt_layer_norm_tanh_f32",
     R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":1,
         "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"activation":"tanh",
         "blank_bias":0.6,"seed":7})",
     1e-3},
    // Chunked attention with the causal stem and a causal convolution, as the streaming models have.
    {"rnnt_chunked_f32",
     R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
         "context":[4,1],"conv_context":[8,0],"blank_bias":0.6,"seed":8})",
     1e-3},
    {"ctc_chunked_unlimited_left_f32",
     R"({"head":"ctc","norm":"batch_norm","type":"F32","d_model":64,"n_heads":2,"d_ff":128,"n_layers":2,
         "kernel":5,"channels":8,"mels":80,"vocab":20,"style":"chunked_limited","context":[-1,3],"seed":9})",
     1e-3},
    {"ctc_layer_norm_f16",
     R"({"head":"ctc","norm":"layer_norm","type":"F16","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":40,"seed":3,"blank_bias":1.0})",
     3e-2},
    {"ctc_layer_norm_q8_0",
     R"({"head":"ctc","norm":"layer_norm","type":"Q8_0","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":40,"seed":11,"blank_bias":1.0})",
     5e-2},
    {"tdt_batch_norm_q8_0",
     R"({"head":"tdt","norm":"batch_norm","type":"Q8_0","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
         "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":64,"durations":[0,1,2,3,4],
         "blank_bias":0.0,"seed":2})",
     5e-2},
};

class ParakeetReference : public ::testing::TestWithParam<Case> {};

TEST_P(ParakeetReference, EncoderAndTokensMatchTheReference) {
  const Case& c = GetParam();
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), c.name, c.config);
  ASSERT_FALSE(path.empty());
  auto model = stenari::Model::load(path.string(), stenari::Backend::cpu);
  ASSERT_TRUE(model.has_value()) << model.error().display();
  EXPECT_EQ(model->architecture(), "parakeet");
  auto session = model->create_session(1);
  ASSERT_TRUE(session.has_value());
  const std::vector<float> audio = test_signal(2 * 16000);
  stenari::RunParams params;
  auto transcript = session->run(audio, params);
  ASSERT_TRUE(transcript.has_value()) << transcript.error().display();

  const auto& s = *static_cast<const transcribe::parakeet::ParakeetSession*>(session->handle());
  const auto* m = static_cast<const transcribe::parakeet::ParakeetModel*>(model->handle());
  // Q8_0 encoders run on the grouped kernel.
  EXPECT_EQ(transcribe::q8_regrouped(m->weights.layers[0].ff1_w1), m->weights.layers[0].ff1_w1->type == GGML_TYPE_Q8_0);
  const int mels = m->hparams.num_mels;
  Reference ref;
  ASSERT_TRUE(run_reference(path, s.features, static_cast<int>(s.features.size()) / mels, ref));
  ASSERT_EQ(ref.frames, s.encoder_frames);
  ASSERT_EQ(ref.encoder.size(), s.encoder_out.size());
  double max_ref = 0, max_diff = 0;
  for (size_t i = 0; i < ref.encoder.size(); ++i) {
    max_ref = std::max(max_ref, std::abs(static_cast<double>(ref.encoder[i])));
    max_diff = std::max(max_diff, std::abs(static_cast<double>(ref.encoder[i]) - s.encoder_out[i]));
  }
  EXPECT_LE(max_diff / max_ref, c.tolerance) << "largest difference " << max_diff << " of " << max_ref;

  std::vector<int> engine_tokens;
  for (const auto& d : s.decoded) engine_tokens.insert(engine_tokens.end(), {d.token, d.frame, d.duration});
  EXPECT_EQ(engine_tokens, ref.tokens);
  EXPECT_FALSE(ref.tokens.empty()) << "a model that decodes nothing proves little";

  // What the wrapper hands out is the same token sequence, with times of 80 ms per frame.
  ASSERT_EQ(transcript->tokens.size(), s.decoded.size());
  for (size_t i = 0; i < s.decoded.size(); ++i) {
    EXPECT_EQ(transcript->tokens[i].id, s.decoded[i].token);
    EXPECT_EQ(transcript->tokens[i].t0_ms, 80 * s.decoded[i].frame);
    EXPECT_EQ(transcript->tokens[i].t1_ms, 80 * (s.decoded[i].frame + s.decoded[i].duration));
  }
  std::vector<int32_t> ids;
  for (const auto& d : s.decoded) ids.push_back(d.token);
  std::string expected = m->vocab.decode(ids.data(), static_cast<int>(ids.size()));
  expected.erase(0, expected.find_first_not_of(' '));
  EXPECT_EQ(transcript->text, expected);
  EXPECT_EQ(transcript->timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_GT(transcript->timings.encode_ms, 0.0f);
}

TEST(ParakeetMasks, ChunkMaskAdmitsTheChunkAndItsLeftChunks) {
  const struct {
    int frames, left, right, query, first, last;
  } cases[] = {
      {30, 70, 13, 20, 0, 27},  // chunks of 14, five to the left
      {30, 14, 6, 22, 7, 27},   // chunks of 7, two to the left
      {10, -1, 1, 7, 0, 7},     // unlimited left
      {9, 2, 3, 5, 4, 7},       // a left context shorter than a chunk reaches no earlier chunk
      {9, 0, 3, 8, 8, 8},       // the last chunk is cut at the input's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.right << " query " << c.query);
    std::vector<float> mask;
    transcribe::parakeet::fill_chunked_mask(c.frames, c.left, c.right, mask);
    ASSERT_EQ(mask.size(), static_cast<size_t>(c.frames * c.frames));
    for (int j = 0; j < c.frames; ++j) {
      const bool open = j >= c.first && j <= c.last;
      EXPECT_EQ(mask[static_cast<size_t>(c.query * c.frames + j)], open ? 0.0f : -INFINITY) << "key " << j;
    }
  }
}

// A buffered window of 6 frames, 5 of them audio: left 1, chunks of 2, right 1.
TEST(ParakeetMasks, BufferedMaskKeepsToTheAudioAndItsWindow) {
  std::vector<float> mask;
  transcribe::parakeet::build_buffered_attention_mask(mask, 6, 1, 2, 1, 5);
  ASSERT_EQ(mask.size(), 36u);
  const struct {
    int query, first, last;
  } rows[] = {{0, 0, 2}, {2, 1, 4}, {4, 3, 4}, {5, 5, 5}};  // the padding frame sees only itself, never NaN
  for (const auto& r : rows) {
    for (int j = 0; j < 6; ++j) {
      const bool open = j >= r.first && j <= r.last;
      EXPECT_EQ(mask[static_cast<size_t>(r.query * 6 + j)], open ? 0.0f : -INFINITY) << r.query << " key " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ParakeetReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_parakeet_reference_test
