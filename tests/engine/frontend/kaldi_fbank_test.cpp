// The Kaldi filter-bank front end against the numpy reference, its framing and low-frame-rate
// stacking, and its configuration checks.
#include "engine/frontend/kaldi_fbank.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/engine/frontend/feature_reference.h"

namespace engine_frontend_kaldi_fbank_test {
namespace {

using transcribe::KaldiFbank;
using transcribe::KaldiFbankConfig;

// Checks KaldiFbank by two routes. Matching runs turn each configuration into JSON, hand all
// signals to the reference in one batch, then compute the same cases in the engine and compare
// value by value. The other tests need no reference: they use inputs whose result can be worked
// out by hand, such as silence, samples with a stepped level, or one sample too few. Expected row
// counts rest on the defaults of 400-sample frames, a shift of 160, 80 bands, and rows that stack
// 7 frames and advance by 6.
nlohmann::json to_json(const KaldiFbankConfig& c) {
  return {{"num_mels", c.num_mels}, {"sample_rate", c.sample_rate}, {"frame_length", c.frame_length},
          {"frame_shift", c.frame_shift}, {"lfr_m", c.lfr_m}, {"lfr_n", c.lfr_n}, {"out_dim", c.out_dim},
          {"upscale_samples", c.upscale_samples}, {"apply_cmvn", c.apply_cmvn},
          {"cmvn_shift", c.cmvn_shift}, {"cmvn_scale", c.cmvn_scale}};
}

KaldiFbankConfig with_cmvn() {
  KaldiFbankConfig c;
  c.apply_cmvn = true;
  for (int d = 0; d < c.out_dim; ++d) {
    c.cmvn_shift.push_back(-10.0f - 0.01f * static_cast<float>(d % 80));
    c.cmvn_scale.push_back(0.2f + 0.001f * static_cast<float>(d % 80));
  }
  return c;
}

TEST(KaldiFbank, MatchesNumpyOnSpeechAndEdgeSignals) {
  const std::vector<float> speech = feature_test::speech_samples();
  // speech_samples returns an empty vector when the script fails, so this has to stop the test
  // before the slice from 9000 to 9400 is taken below.
  ASSERT_GT(speech.size(), 16000u) << "speech fixture missing";
  KaldiFbankConfig float_scale;
  float_scale.upscale_samples = false;
  KaldiFbankConfig long_frames;
  long_frames.frame_length = 512;
  long_frames.frame_shift = 256;
  long_frames.num_mels = 40;
  long_frames.lfr_m = 1;
  long_frames.lfr_n = 1;
  long_frames.out_dim = 48;  // wider than the stacked features: the rest stays zero
  std::vector<float> square(8000);
  // The sign flips every 20 samples, starting at -1: samples 0 to 19 are -1, 20 to 39 are +1, so
  // one period is 40 samples.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 1.0f : -1.0f;
  const struct {
    const char* name;
    KaldiFbankConfig config;
    std::vector<float> signal;
  } cases[] = {
      {"speech, stacked 7 by 6", KaldiFbankConfig{}, speech},
      {"speech with CMVN", with_cmvn(), speech},
      {"speech at float scale", float_scale, speech},
      {"speech, 512-sample frames, unstacked", long_frames, speech},
      {"full-scale square", KaldiFbankConfig{}, square},
      {"DC", KaldiFbankConfig{}, std::vector<float>(4000, 0.3f)},
      {"exactly one frame", KaldiFbankConfig{}, std::vector<float>(speech.begin() + 9000, speech.begin() + 9400)},
  };
  // Jobs keep the order of the cases, so index i means the same case in cases, jobs and want.
  std::vector<feature_test::Job> jobs;
  for (const auto& c : cases) jobs.push_back({"kaldi", to_json(c.config), c.signal});
  const auto want = feature_test::reference(jobs);
  ASSERT_EQ(want.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& c = cases[i];
    std::vector<float> out;
    const int rows = KaldiFbank(c.config).compute(c.signal.data(), c.signal.size(), out);
    ASSERT_GT(rows, 0) << c.name;
    // Rows are out_dim wide even when the stacked features are narrower, so the 48-wide case
    // counts its 8 zero columns here too.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(rows) * static_cast<std::size_t>(c.config.out_dim)) << c.name;
    feature_test::expect_close(out, want[i], c.name);
  }
}

// Zero energy has no finite logarithm, so the front end has to raise it to a floor first. Every
// one of the 2 x 560 values must then be the log of that floor, about -15.94. Eight frames come
// from 1 + (1600 - 400) / 160 with the division rounded down.
TEST(KaldiFbank, SilenceGivesTheEnergyFloorEverywhere) {
  std::vector<float> out;
  const std::vector<float> silence(1600, 0.0f);
  const int rows = KaldiFbank(KaldiFbankConfig{}).compute(silence.data(), silence.size(), out);
  EXPECT_EQ(rows, 2);  // 8 frames in rows of stride 6
  for (float v : out) ASSERT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

TEST(KaldiFbank, FramesAreStackedWithEdgeFramesRepeated) {
  // Each frame gets its own level, so the stacked rows show which frame went where.
  KaldiFbankConfig c;
  c.frame_shift = 160;
  std::vector<float> x(16000);
  // The integer division i / 160 holds the level for one frame shift and then raises it by 0.001,
  // from 0.001 up to 0.1. The i % 7 pattern runs from -3 to 3, so the signal stays within 0.3 of
  // zero.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.001 * static_cast<double>(1 + i / 160) * (static_cast<double>(i % 7) - 3.0));
  const KaldiFbank fbank(c);
  std::vector<float> rows_out, frames_out;
  // 1 + (16000 - 400) / 160 gives 98 frames, and a partly filled last group still makes a row, so
  // 98 / 6 rounds up to 17.
  ASSERT_EQ(fbank.compute(x.data(), x.size(), rows_out), 17);  // 98 frames in rows of 6
  // Stacking one frame at a stride of one exposes the plain 80-value frames, which serve as the
  // expected contents of the stacked rows.
  KaldiFbankConfig single = c;
  single.lfr_m = 1;
  single.lfr_n = 1;
  single.out_dim = c.num_mels;
  ASSERT_EQ(KaldiFbank(single).compute(x.data(), x.size(), frames_out), 98);
  auto frame = [&](int t) { return std::vector<float>(frames_out.begin() + t * 80, frames_out.begin() + (t + 1) * 80); };
  // A row is 7 x 80 = 560 values, so slot 4 of row 16 starts at 16 x 560 + 4 x 80 = 9280.
  auto slot = [&](int r, int l) {
    return std::vector<float>(rows_out.begin() + r * 560 + l * 80, rows_out.begin() + r * 560 + (l + 1) * 80);
  };
  // Row r covers frames 6r - 3 to 6r + 3, held within 0 to 97. Row 0 asks for -3 to 3, and the
  // three negative indices become frame 0.
  const int first_row[] = {0, 0, 0, 0, 1, 2, 3};
  for (int l = 0; l < 7; ++l) EXPECT_EQ(slot(0, l), frame(first_row[l])) << "first row, slot " << l;
  // Row 16 is centred on frame 96 and asks for 93 to 99; 98 and 99 do not exist, so frame 97 fills
  // in for them. The comparison is exact because stacking only moves values.
  const int last_row[] = {93, 94, 95, 96, 97, 97, 97};
  for (int l = 0; l < 7; ++l) EXPECT_EQ(slot(16, l), frame(last_row[l])) << "last row, slot " << l;
}

// Input that yields no row must also clear the output, so the vector is filled with five ones
// before each refused call. This differs from MelFrontend, which leaves its output as it was when
// it refuses.
TEST(KaldiFbank, ShortOrMissingInputGivesNoRows) {
  const KaldiFbank fbank(KaldiFbankConfig{});
  std::vector<float> out(5, 1.0f);
  const std::vector<float> x(399, 0.1f);
  EXPECT_EQ(fbank.compute(x.data(), x.size(), out), 0);
  EXPECT_TRUE(out.empty());
  out.assign(5, 1.0f);
  EXPECT_EQ(fbank.compute(nullptr, 16000, out), 0);
  EXPECT_TRUE(out.empty());
  // One full frame is enough for a row: the other slots repeat it, so no minimum of 7 frames
  // applies.
  const std::vector<float> one(400, 0.1f);
  EXPECT_EQ(fbank.compute(one.data(), one.size(), out), 1);
}

TEST(KaldiFbank, FftSizeAndFilterbankCorners) {
  // The FFT size is the frame length rounded up to a power of two: 512 stays as it is, 513 doubles
  // to 1024, and a length of 1 needs no rounding.
  for (auto [length, fft] : {std::pair{400, 512}, {512, 512}, {513, 1024}, {1, 1}}) {
    KaldiFbankConfig c;
    c.frame_length = length;
    EXPECT_EQ(KaldiFbank(c).fft_size(), fft) << length;
  }
  // Triangles are linear in Hz and peak at 1 on their centre; nothing reaches past the corners.
  const KaldiFbank fbank(KaldiFbankConfig{});
  // Weights are stored band by band, with 512 / 2 + 1 = 257 bins each, so band j at bin k is fb[j
  // * 257 + k].
  const auto& fb = fbank.filterbank();
  ASSERT_EQ(fb.size(), 80u * 257u);
  for (int j = 0; j < 80; ++j) {
    float peak = 0.0f;
    for (int k = 0; k < 257; ++k) {
      ASSERT_GE(fb[j * 257 + k], 0.0f);
      peak = std::max(peak, fb[j * 257 + k]);
    }
    // The peak may stay below 1, since a triangle's centre need not fall on an FFT bin; only
    // exceeding 1 is wrong.
    EXPECT_LE(peak, 1.0f);
  }
  for (int j = 0; j < 80; ++j) EXPECT_EQ(fb[j * 257 + 0], 0.0f) << "0 Hz lies below the 20 Hz edge";
  // The window does not taper to zero, so the first sample of a frame still counts.
  EXPECT_EQ(fbank.window().front(), 0.08f);
}

// Each case breaks a fresh default configuration, so the message can only come from the changed
// field. The narrow row is one short of 80 x 7 = 560, and the CMVN case gives a shift of the right
// length so that the check reaches the scale.
TEST(KaldiFbank, ConfigurationErrorsNameTheField) {
  const struct {
    const char* name;
    void (*change)(KaldiFbankConfig&);
    const char* message;
  } cases[] = {
      {"lfr_n 0", [](KaldiFbankConfig& c) { c.lfr_n = 0; }, "lfr_n must be 1 to 64 (got 0)"},
      {"lfr_m 0", [](KaldiFbankConfig& c) { c.lfr_m = 0; }, "lfr_m must be 1 to 64 (got 0)"},
      {"narrow rows", [](KaldiFbankConfig& c) { c.out_dim = 559; }, "out_dim must be at least num_mels x lfr_m = 560 (got 559)"},
      {"frame length 0", [](KaldiFbankConfig& c) { c.frame_length = 0; }, "frame_length must be 1 to 65536 (got 0)"},
      {"negative shift", [](KaldiFbankConfig& c) { c.frame_shift = -1; }, "frame_shift must not be negative"},
      {"no bands", [](KaldiFbankConfig& c) { c.num_mels = 0; }, "num_mels must be 1 to 1024"},
      {"no sample rate", [](KaldiFbankConfig& c) { c.sample_rate = 0; }, "sample_rate must be at least 1"},
      {"short CMVN", [](KaldiFbankConfig& c) { c.apply_cmvn = true; c.cmvn_shift.assign(560, 0.0f); c.cmvn_scale.assign(80, 1.0f); },
       "cmvn_scale must hold out_dim values (got 80)"},
  };
  for (const auto& c : cases) {
    KaldiFbankConfig config;
    c.change(config);
    const auto why = transcribe::validate_kaldi_fbank_config(config);
    ASSERT_TRUE(why) << c.name;
    EXPECT_NE(why->find(c.message), std::string::npos) << c.name << ": " << *why;
    // The braces matter: KaldiFbank(config) as a statement would declare a variable named config
    // instead of building a front end from it.
    EXPECT_THROW(KaldiFbank{config}, std::invalid_argument) << c.name;
  }
  EXPECT_FALSE(transcribe::validate_kaldi_fbank_config(with_cmvn()));
}

}  // namespace
}  // namespace engine_frontend_kaldi_fbank_test
