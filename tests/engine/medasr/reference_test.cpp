// The engine's MedASR graph against the independent numpy implementation, on small models with
// random F32 weights that both read from the same file; and a batch of unequal utterances against
// the same utterances run one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medasr/model.h"
#include "medasr/run.h"
#include "tests/engine/gigaam/gigaam_support.h"
#include "tests/engine/medasr/medasr_support.h"
#include "tests/support/temp_dir.h"

namespace engine_medasr_reference_test {
namespace {

using engine_test::relative_difference;
using engine_test::test_signal;
using gigaam_test::load;
using gigaam_test::session_of;

// Runs audio through the engine and compares the outcome with a second source: the reference tool
// for single runs, and the engine's own single runs for batches. The parameterised test loads one
// model per case, runs the same session with and without flash attention, and hands the features
// the session kept to the reference, so that just the graph and the decoding are compared. The
// batch test first records each utterance's tokens alone and then expects the same ids and start
// times from the batch call.
struct Case {
  const char* name;
  std::string config;
};

// Flash attention (the default) and the explicit softmax; an even depthwise kernel (padded one
// frame more on the right); residual weights other than 1; a blank other than 0.
const Case kCases[] = {
    {"flash", medasr_test::config()},
    {"even_kernel_weighted", medasr_test::config(R"("conv_kernel":4,"residuals":[0.5,2.0,0.75,0.5],"seed":4)")},
    {"blank_last", medasr_test::config(R"("blank":23,"sub_kernel":5,"rope_theta":500.0,"seed":5)")},
};

class MedasrReference : public ::testing::TestWithParam<Case> {};

TEST_P(MedasrReference, LogitsAndTokensMatchTheReference) {
  const Case& c = GetParam();
  vorsaline::testing::TempDir dir;
  const auto path = medasr_test::make_model(dir.path(), c.name, c.config);
  ASSERT_FALSE(path.empty());
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_STATUS_OK);
  transcribe_session* session = session_of(model);
  const std::vector<float> audio = test_signal(2 * 16000);
  // Both passes use one session and one clip, so the second also checks that nothing left by the
  // first run leaks into its result.
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "explicit softmax");
    if (!flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    // Environment variables belong to the whole process, so the switch is withdrawn straight after
    // the run it is meant for.
    unsetenv("TRANSCRIBE_NO_FLASH");
    const auto& s = *static_cast<const transcribe::medasr::MedAsrSession*>(session);
    const auto& m = *static_cast<const transcribe::medasr::MedAsrModel*>(model);
    // The features are stored flat with num_mels values per frame, so their size divided by 16
    // gives the frame count that the tool needs.
    const int frames = static_cast<int>(s.features.size()) / m.hparams.num_mels;
    medasr_test::Reference ref;
    ASSERT_TRUE(medasr_test::reference_run(path, s.features, frames, ref));
    // The comparison below reads ref.logits.size() values from both buffers, so unequal sizes must
    // end the test here.
    ASSERT_EQ(ref.logits.size(), s.logits.size());
    EXPECT_LE(relative_difference(s.logits.data(), ref.logits.data(), ref.logits.size()), 1e-3);
    std::vector<int> got;
    for (int i = 0; i < transcribe_n_tokens(session); ++i) {
      // The reference lists flat pairs of id and frame, so the start time is turned back into a
      // frame index: at 40 ms per frame, 120 ms is frame 3.
      got.insert(got.end(), {s.tokens[static_cast<size_t>(i)].id, static_cast<int>(s.tokens[static_cast<size_t>(i)].t0_ms / 40)});
    }
    EXPECT_EQ(got, ref.tokens);
    // Two integers per token, so 6 means at least three tokens.
    EXPECT_GE(ref.tokens.size(), 6u) << "a model that decodes next to nothing proves little";
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Models, MedasrReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MedasrBatch, UnequalUtterancesDecodeAsTheyDoAlone) {
  vorsaline::testing::TempDir dir;
  const auto path = medasr_test::make_model(dir.path(), "batch", medasr_test::config());
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_STATUS_OK);
  transcribe_session* session = session_of(model, 2);
  // The longest clip comes first and the shortest sits in the middle, so the two later ones both
  // need padding, by different amounts.
  const std::vector<std::vector<float>> audio = {test_signal(24000, 1), test_signal(9000, 2), test_signal(17000, 3)};
  std::vector<std::vector<transcribe::TokenEntry>> alone;
  for (const auto& a : audio) {
    ASSERT_EQ(transcribe_run(session, a.data(), static_cast<int>(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
    // The tokens are copied out because the next run on this session writes its own into the same
    // place.
    alone.push_back(session->tokens);
  }
  // The batch call takes raw pointers into the vectors of `audio`, which must stay unchanged until
  // both passes are over.
  std::vector<const float*> ptrs;
  std::vector<int> counts;
  for (const auto& a : audio) {
    ptrs.push_back(a.data());
    counts.push_back(static_cast<int>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // Unequal lengths need the padding masks; three copies of one utterance need none.
  const std::vector<const float*> same(3, audio[0].data());
  const std::vector<int> same_counts(3, counts[0]);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "unequal lengths" : "equal lengths");
    ASSERT_EQ(model->ops->run_batch(session, pass == 0 ? ptrs.data() : same.data(),
                                    pass == 0 ? counts.data() : same_counts.data(), 3, rp),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    for (size_t u = 0; u < 3; ++u) {
      const auto& r = session->batch_results[u];
      // In the second pass all three inputs are utterance 0, so each result is held against its
      // single run.
      const auto& want = alone[pass == 0 ? u : 0];
      EXPECT_EQ(r.status, 0);
      // The loop below indexes both lists by r.tokens.size(), so the lengths have to agree before
      // it starts.
      ASSERT_EQ(r.tokens.size(), want.size()) << "utterance " << u;
      for (size_t i = 0; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].id, want[i].id) << u << " token " << i;
        EXPECT_EQ(r.tokens[i].t0_ms, want[i].t0_ms) << u << " token " << i;
      }
    }
  }
  // Without this, a model that decodes nothing would pass every comparison above on empty lists.
  EXPECT_FALSE(alone[0].empty());
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
}  // namespace engine_medasr_reference_test
