// The engine's GigaAM front end, encoder and host decoders against the independent numpy
// implementation, on small models with random F32 weights that both read from the same file; and
// a batch of unequal utterances against the same utterances run one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frontend/fft.h"
#include "gigaam/model.h"
#include "tests/engine/gigaam/gigaam_support.h"
#include "tests/support/temp_dir.h"

namespace engine_gigaam_reference_test {
namespace {

using engine_test::relative_difference;
using engine_test::test_signal;

struct Case {
  const char* name;
  std::string config;
};

const Case kCases[] = {
    {"ctc", gigaam_test::config("ctc", R"("seed":5)")},
    {"ctc_kernel3", gigaam_test::config("ctc", R"("subs_kernel":3,"conv_kernel":3,"n_heads":2,"seed":6)")},
    {"rnnt", gigaam_test::config("rnnt", R"("blank_bias":1.0,"seed":7)")},
};

class GigaamReference : public ::testing::TestWithParam<Case> {};

TEST_P(GigaamReference, FeaturesEncoderAndTokensMatchTheReference) {
  const Case& c = GetParam();
  vorsaline::testing::TempDir dir;
  const auto path = gigaam_test::make_model(dir.path(), c.name, c.config);
  ASSERT_FALSE(path.empty());
  transcribe_model* model = nullptr;
  ASSERT_EQ(gigaam_test::load(path, &model), TRANSCRIBE_STATUS_OK);
  transcribe_session* session = gigaam_test::session_of(model);
  ASSERT_NE(session, nullptr);
  const std::vector<float> audio = test_signal(2 * 16000);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
  const auto& s = *static_cast<const transcribe::gigaam::GigaamSession*>(session);
  const auto& m = *static_cast<const transcribe::gigaam::GigaamModel*>(model);

  // Features: the float64 formulas with a direct DFT of the 320-point frames.
  int mels = 0, frames = 0;
  std::vector<float> want;
  ASSERT_TRUE(gigaam_test::reference_features(path, audio, mels, frames, want));
  ASSERT_EQ(mels, m.hparams.num_mels);
  ASSERT_EQ(frames, 199);  // (32000 - 320) / 160 + 1
  ASSERT_EQ(s.features.size(), want.size());
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double{s.features[i]} - want[i]));
  EXPECT_LT(worst, 1e-4) << "largest log-mel difference";

  gigaam_test::Reference ref;
  ASSERT_TRUE(gigaam_test::reference_run(path, s.features, frames, ref));
  ASSERT_EQ(ref.frames, 50);  // ((199 - 1) / 2) / 2 + 1
  ASSERT_EQ(ref.encoder.size(), s.encoder_out.size());
  EXPECT_LE(relative_difference(s.encoder_out.data(), ref.encoder.data(), ref.encoder.size()), 1e-3);
  std::vector<int> got;
  for (const auto& d : s.decoded) got.insert(got.end(), {d.token, d.frame});
  EXPECT_EQ(got, ref.tokens);
  EXPECT_GE(ref.tokens.size(), 6u) << "a model that decodes next to nothing proves little";

  // Token times follow the frames: hop 160 x 4 at 16 kHz is 40 ms a frame.
  ASSERT_EQ(transcribe_n_tokens(session), static_cast<int>(s.decoded.size()));
  for (int i = 0; i < transcribe_n_tokens(session); ++i) {
    transcribe_token t{};
    t.struct_size = sizeof t;
    ASSERT_EQ(transcribe_get_token(session, i, &t), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.t0_ms, 40 * s.decoded[static_cast<size_t>(i)].frame);
    EXPECT_EQ(t.t1_ms, t.t0_ms + 40);
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Models, GigaamReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unequal utterances in one graph (padding masks on every stage) give each the tokens it gets alone.
TEST(GigaamBatch, UnequalUtterancesDecodeAsTheyDoAlone) {
  for (const char* head : {"ctc", "rnnt"}) {
    SCOPED_TRACE(head);
    vorsaline::testing::TempDir dir;
    const auto path = gigaam_test::make_model(dir.path(), head, gigaam_test::config(head, R"("blank_bias":1.0,"seed":7)"));
    transcribe_model* model = nullptr;
    ASSERT_EQ(gigaam_test::load(path, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session* session = gigaam_test::session_of(model, 2);
    const std::vector<std::vector<float>> audio = {test_signal(24000, 1), test_signal(9000, 2), test_signal(17000, 3)};
    std::vector<std::vector<transcribe::TokenEntry>> alone;
    for (const auto& a : audio) {
      ASSERT_EQ(transcribe_run(session, a.data(), static_cast<int>(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
      alone.push_back(session->tokens);
    }
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
      ptrs.push_back(a.data());
      counts.push_back(static_cast<int>(a.size()));
    }
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(model->ops->run_batch(session, ptrs.data(), counts.data(), 3, rp), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    for (size_t u = 0; u < audio.size(); ++u) {
      const auto& r = session->batch_results[u];
      EXPECT_EQ(r.status, 0);
      ASSERT_EQ(r.tokens.size(), alone[u].size()) << "utterance " << u;
      for (size_t i = 0; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].id, alone[u][i].id) << u << " token " << i;
        EXPECT_EQ(r.tokens[i].t0_ms, alone[u][i].t0_ms) << u << " token " << i;
      }
    }
    EXPECT_FALSE(alone[0].empty());

    // An utterance without samples sends the batch one by one: it gets status 1, the others theirs.
    ptrs[1] = nullptr;
    ASSERT_EQ(model->ops->run_batch(session, ptrs.data(), counts.data(), 3, rp), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    EXPECT_EQ(session->batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(session->batch_results[1].result_valid);
    EXPECT_EQ(session->batch_results[2].status, 0);
    EXPECT_EQ(session->batch_results[2].tokens.size(), alone[2].size());
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
}

// The shared transform the host front end uses, at GigaAM's 320 points (radix-2 steps down to an
// odd 5-point transform), against a direct DFT.
TEST(GigaamFrontend, PowerSpectrumOf320PointsIsTheDirectDft) {
  constexpr size_t n = 320;
  transcribe::RealPowerSpectrum spectrum(n);
  std::vector<double> x(n), power(n / 2 + 1), scratch(spectrum.scratch_size());
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i * i / n) + (i % 7) * 0.01;
  spectrum.power(x.data(), power.data(), scratch.data());
  for (size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (size_t j = 0; j < n; ++j) {
      re += x[j] * std::cos(-2 * M_PI * double(j * k) / n);
      im += x[j] * std::sin(-2 * M_PI * double(j * k) / n);
    }
    EXPECT_NEAR(power[k], re * re + im * im, 1e-9 * (1 + re * re + im * im)) << "bin " << k;
  }
}

}  // namespace
}  // namespace engine_gigaam_reference_test
