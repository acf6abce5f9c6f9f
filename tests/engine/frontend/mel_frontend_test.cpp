// The log-mel front end against the numpy reference, its frame-count and refusal rules, its
// configuration checks and its independence of the thread count.
#include "engine/frontend/mel_frontend.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/frontend/feature_reference.h"

namespace engine_frontend_mel_frontend_test {
namespace {

using transcribe::FrontendConfig;
using transcribe::MelFrontend;

// Tests MelFrontend through small configuration builders, whose results are changed field by field
// to reach a particular rule. The reference tests send those configurations and their signals to
// numpy as JSON in one batch, and compare the engine's run of each case with the answer at the
// same index. The remaining tests use synthetic signals to pin down what a tolerance would hide:
// exact frame counts, output left alone on refusal, zeroed tails, and equality across thread
// counts. Feature values are laid out band by band, so band m at frame t is values[m * frames +
// t].
nlohmann::json to_json(const FrontendConfig& c) {
  return {{"sample_rate", c.sample_rate}, {"num_mels", c.num_mels}, {"n_fft", c.n_fft},
          {"win_length", c.win_length}, {"hop_length", c.hop_length}, {"pre_emphasis", c.pre_emphasis},
          {"f_min", c.f_min}, {"f_max", c.f_max}, {"pad_mode", c.pad_mode}, {"window", c.window},
          {"normalize", c.normalize}, {"global_log_mel_max", c.global_log_mel_max},
          {"mel_filterbank", c.mel_filterbank}, {"log_clamp_min", c.log_clamp_min},
          {"window_weights", c.window_weights}, {"ceil_frames", c.ceil_frames}};
}

// The -1 defaults match no successful result, so a call that sets nothing cannot pass for one that
// worked.
struct Features {
  int status = -1;
  std::vector<float> values;
  int mels = -1, frames = -1;
};

// Builds a new front end for each call, so no state carries over between two runs being compared.
// On refusal, values stays empty and mels and frames stay -1.
Features run(const FrontendConfig& c, const std::vector<float>& x, int threads = 0) {
  Features f;
  f.status = MelFrontend(c).compute(x.data(), x.size(), f.values, f.mels, f.frames, threads);
  return f;
}

// Model families' settings, as their readers fill them.
FrontendConfig parakeet() {
  FrontendConfig c;
  // Replaces the default reflect padding, which refuses signals of n_fft/2 samples or fewer; the
  // short-signal cases depend on this.
  c.pad_mode = "constant";
  return c;
}

FrontendConfig whisper() {
  FrontendConfig c;
  c.num_mels = 80;
  // The window fills the whole FFT frame here, and 400 is not a power of two, so this also covers
  // an FFT size the 512-point default does not.
  c.n_fft = 400;
  c.win_length = 400;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  return c;
}

FrontendConfig realtime_global() {
  // Differs from whisper() only in band count and normalisation; global_log_mel_max keeps its
  // default and reaches the reference through to_json.
  FrontendConfig c = whisper();
  c.num_mels = 128;
  c.normalize = "global";
  return c;
}

// No padding, a supplied window and filterbank, a clamped natural log, no normalisation.
FrontendConfig supplied() {
  FrontendConfig c;
  c.num_mels = 40;
  c.n_fft = 256;
  c.win_length = 240;
  c.hop_length = 100;
  c.pad_mode = "none";
  c.normalize = "none";
  c.log_clamp_min = 1e-5f;
  c.pre_emphasis = 0.0f;
  const int bins = c.n_fft / 2 + 1;
  // A half-sine sampled at half steps, so it is symmetric and no weight is exactly zero: about
  // 0.0065 at both ends and almost 1 in the middle.
  for (int i = 0; i < c.win_length; ++i)
    c.window_weights.push_back(static_cast<float>(std::sin(std::numbers::pi * (i + 0.5) / c.win_length)));
  // Band m has five non-zero bins starting at 3m, so neighbours overlap by two: band 0 takes bins
  // 0 to 4 and band 1 takes 3 to 7. The last band ends at bin 121, inside the 129 available.
  // Weights rise from 0.25 to 0.29, which makes a shifted or reversed band visible.
  for (int m = 0; m < c.num_mels; ++m)
    for (int k = 0; k < bins; ++k)
      c.mel_filterbank.push_back(k >= 3 * m && k < 3 * m + 5 ? 0.25f + 0.01f * static_cast<float>(k - 3 * m) : 0.0f);
  return c;
}

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

// Starts high and halves the period with integer division, so period 50 gives 25 samples at +1 and
// then 25 at -1. An odd period would make the low half one sample longer.
std::vector<float> square(std::size_t n, std::size_t period) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = (i % period) < period / 2 ? 1.0f : -1.0f;
  return x;
}

struct ReferenceCase {
  const char* name;
  FrontendConfig config;
  std::vector<float> signal;
};

// The suite setup runs once before the first test of the fixture, so both tests share one decoding
// of the speech file instead of starting Python for it twice.
class MelReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speech_ = feature_test::speech_samples(); }
  static std::vector<float> speech_;
};
std::vector<float> MelReference::speech_;

// Taking the array by reference lets the compiler deduce N from the case table. The function must
// return void because the ASSERT macros leave it with a plain return, and they end only this
// helper, not the calling test.
template <std::size_t N>
void check_against_reference(const ReferenceCase (&cases)[N]) {
  std::vector<feature_test::Job> jobs;
  for (const auto& rc : cases) jobs.push_back({"mel", to_json(rc.config), rc.signal});
  const auto want = feature_test::reference(jobs);
  ASSERT_EQ(want.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const ReferenceCase& rc = cases[i];
    // Three threads, so the comparison with numpy also covers the split of the work.
    const Features f = run(rc.config, rc.signal, 3);
    ASSERT_EQ(f.status, transcribe::mel_ok) << rc.name;
    ASSERT_EQ(f.mels, rc.config.num_mels) << rc.name;
    // The value count must agree with the reported shape before values are compared, since mels
    // and frames are what a caller uses to index them.
    ASSERT_EQ(f.values.size(), static_cast<std::size_t>(f.mels) * static_cast<std::size_t>(f.frames)) << rc.name;
    feature_test::expect_close(f.values, want[i], rc.name);
  }
}

TEST_F(MelReference, SpeechMatchesNumpyForEveryFamilySetting) {
  // An empty vector here means the script could not be run or failed, which would otherwise show
  // up as confusing refusals in every case.
  ASSERT_GT(speech_.size(), 16000u) << "speech fixture missing";
  FrontendConfig ceil = parakeet();
  ceil.ceil_frames = true;
  FrontendConfig reflect_none;
  reflect_none.normalize = "none";
  FrontendConfig hann_periodic_low;
  // Moves both band edges inwards, from 20 Hz to 7600 Hz, so that the filterbank built from f_min
  // and f_max is tested away from its defaults.
  hann_periodic_low.window = "hann_periodic";
  hann_periodic_low.num_mels = 64;
  hann_periodic_low.f_min = 20.0f;
  hann_periodic_low.f_max = 7600.0f;
  const ReferenceCase cases[] = {
      {"default (reflect, per-feature)", FrontendConfig{}, speech_},
      {"constant padding, per-feature", parakeet(), speech_},
      {"constant padding, ceil frame count", ceil, speech_},
      {"reflect, no normalisation", reflect_none, speech_},
      {"periodic window, 64 bands from 20 Hz", hann_periodic_low, speech_},
      {"n_fft 400, per-utterance", whisper(), speech_},
      {"n_fft 400, global maximum", realtime_global(), speech_},
      {"supplied window and filterbank, clamped log", supplied(), speech_},
  };
  check_against_reference(cases);
}

TEST_F(MelReference, EdgeSignalsMatchNumpy) {
  // With a one-sample window and no padding, a single sample already makes 1 + (1 - 1) / 1 = 1
  // frame.
  FrontendConfig one_sample;  // the smallest front end that accepts a single sample
  one_sample.n_fft = 2;
  one_sample.win_length = 1;
  one_sample.hop_length = 1;
  one_sample.num_mels = 1;
  one_sample.pad_mode = "none";
  one_sample.normalize = "none";
  // Without padding the minimum length is the window, 400 samples, not the 512 of the FFT, so the
  // 400-sample slice gives exactly one frame.
  FrontendConfig one_frame = parakeet();
  one_frame.pad_mode = "none";
  one_frame.normalize = "none";
  // 160 samples make 1 + 160 / 160 = 2 frames, of which per-utterance normalisation drops the
  // last. Constant padding is needed because reflection at n_fft 400 asks for at least 201
  // samples.
  FrontendConfig one_frame_utterance = whisper();
  one_frame_utterance.pad_mode = "constant";
  // Silence and constant levels leave the normalisation statistics with little or no spread
  // between frames, where engine and reference must still agree.
  const ReferenceCase cases[] = {
      {"silence, per-feature", parakeet(), constant(16000, 0.0f)},
      {"silence, per-utterance", whisper(), constant(16000, 0.0f)},
      {"DC, per-feature", parakeet(), constant(16000, 0.5f)},
      {"DC, no normalisation", supplied(), constant(4000, -0.25f)},
      {"full-scale square, per-feature", FrontendConfig{}, square(16000, 32)},
      {"full-scale square, n_fft 400", whisper(), square(16000, 50)},
      {"one sample", one_sample, constant(1, 0.5f)},
      {"exactly one window, no padding", one_frame, std::vector<float>(speech_.begin() + 8000, speech_.begin() + 8400)},
      {"exactly one hop, per-utterance", one_frame_utterance, std::vector<float>(speech_.begin() + 8000, speech_.begin() + 8160)},
  };
  check_against_reference(cases);
}

TEST(MelFrontend, FrameCountsAndRefusals) {
  struct Case {
    const char* name;
    FrontendConfig config;
    std::size_t samples;
    int status;
    int frames;
  };
  FrontendConfig per_utt = parakeet();
  per_utt.normalize = "per_utterance";
  FrontendConfig ceil = parakeet();
  ceil.ceil_frames = true;
  FrontendConfig none_pad = parakeet();
  none_pad.pad_mode = "none";
  none_pad.normalize = "none";
  // Same length rule as none_pad, but per-feature statistics need two frames, so the 400 samples
  // that none_pad accepts are refused here.
  FrontendConfig none_pad_feature = none_pad;
  none_pad_feature.normalize = "per_feature";
  FrontendConfig reflect_none;
  reflect_none.normalize = "none";
  // Padded signals have 1 + n / hop frames, the ceil setting n / hop rounded up, and unpadded ones
  // 1 + (n - window) / hop. Per-utterance then loses one frame, so 159 samples leave none and 160
  // leave one. Per-feature keeps its last frame but leaves it out of the statistics: 319 samples
  // give 2 frames with one usable, which is refused, while 320 give 3 with two usable.
  const Case cases[] = {
      {"16000 samples, hop 160", parakeet(), 16000, 0, 101},
      {"per-utterance drops the last frame", per_utt, 16000, 0, 100},
      {"ceil count, whole hops", ceil, 16000, 0, 100},
      {"ceil count, one sample more", ceil, 16001, 0, 101},
      {"fewer than two frames", per_utt, 159, 1, 0},
      {"two frames, per-utterance", per_utt, 160, 0, 1},
      {"per-feature over a single frame", parakeet(), 319, 1, 0},
      {"per-feature over two frames", parakeet(), 320, 0, 3},
      {"reflect needs n_fft/2 + 1 samples", reflect_none, 256, 1, 0},
      {"reflect with n_fft/2 + 1 samples", reflect_none, 257, 0, 2},
      {"no padding, shorter than a window", none_pad, 399, 1, 0},
      {"no padding, exactly a window", none_pad, 400, 0, 1},
      {"no padding, one hop past a window", none_pad, 560, 0, 2},
      {"no padding, per-feature over one frame", none_pad_feature, 400, 1, 0},
  };
  for (const auto& c : cases) {
    const std::vector<float> x = square(c.samples, 40);
    // Values that no accepted case would produce, so the refused cases can show that nothing was
    // written to them.
    std::vector<float> out = {7.0f};
    int mels = -5, frames = -5;
    const int status = MelFrontend(c.config).compute(x.data(), x.size(), out, mels, frames, 2);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(frames, c.frames) << c.name;
      EXPECT_EQ(mels, c.config.num_mels) << c.name;
      for (float v : out) ASSERT_TRUE(std::isfinite(v)) << c.name;
      // refusal() has to agree with compute() on the same input: empty when the features are
      // computed, set when they are not.
      EXPECT_FALSE(MelFrontend(c.config).refusal(x.data(), x.size())) << c.name;
    } else {
      EXPECT_EQ(out, std::vector<float>{7.0f}) << c.name << ": output must stay untouched";
      EXPECT_EQ(mels, -5) << c.name;
      EXPECT_EQ(frames, -5) << c.name;
      EXPECT_TRUE(MelFrontend(c.config).refusal(x.data(), x.size())) << c.name;
    }
  }
}

// The length is a valid 16000, so the null pointer is the only reason to refuse. All three outputs
// must keep their earlier values.
TEST(MelFrontend, NullInputIsRefusedAndOutputKept) {
  std::vector<float> out = {1.0f, 2.0f};
  int mels = 3, frames = 4;
  EXPECT_EQ(MelFrontend(FrontendConfig{}).compute(nullptr, 16000, out, mels, frames, 1), transcribe::mel_invalid_argument);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(mels, 3);
  EXPECT_EQ(frames, 4);
}

TEST(MelFrontend, ReusedOrAliasedOutputGivesTheSameFeatures) {
  const std::vector<float> x = square(8000, 48);
  const Features want = run(parakeet(), x, 2);
  const MelFrontend f(parakeet());
  int mels = 0, frames = 0;
  // A vector kept from a longer call: its old values must not leak into the zeroed tail.
  std::vector<float> reused(200000, 42.0f);
  // The result needs only 128 x 51 = 6528 values, so the call has to shrink the vector as well as
  // overwrite it; comparing vectors checks the length too.
  ASSERT_EQ(f.compute(x.data(), x.size(), reused, mels, frames, 2), 0);
  EXPECT_EQ(reused, want.values);
  // The samples may live in the output vector itself.
  std::vector<float> inout = x;
  // The input pointer refers to the vector that receives the result, so compute() must finish
  // reading the 8000 samples before it resizes or writes it.
  ASSERT_EQ(f.compute(inout.data(), inout.size(), inout, mels, frames, 2), 0);
  EXPECT_EQ(inout, want.values);
}

TEST(MelFrontend, PaddedTailFramesAreZeroed) {
  // Constant padding: per-feature statistics leave out the last frame and write zeros there;
  // without normalisation every frame from n/hop on is zero.
  const std::vector<float> x = square(16000, 64);
  Features f = run(parakeet(), x, 1);
  ASSERT_EQ(f.status, 0);
  // 16000 samples at hop 160 give 101 frames, so index 100 is the last one in each band.
  for (int m = 0; m < f.mels; ++m) EXPECT_EQ(f.values[m * f.frames + 100], 0.0f);
  FrontendConfig none = parakeet();
  none.normalize = "none";
  f = run(none, x, 1);
  ASSERT_EQ(f.status, 0);
  for (int m = 0; m < f.mels; ++m) {
    EXPECT_EQ(f.values[m * f.frames + 100], 0.0f);
    // Frame 99 must still hold data, which pins the start of the zeros to exactly 16000 / 160 =
    // 100.
    EXPECT_NE(f.values[m * f.frames + 99], 0.0f);
  }
}

TEST(MelFrontend, ResultDoesNotDependOnThreadCount) {
  std::vector<float> x(48000);
  // The first term sweeps upwards to about three times its starting frequency, so frames differ
  // along the signal and one written to the wrong place by a worker would show.
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.3 * std::sin(0.013 * i * (1.0 + i / 48000.0)) + 0.01 * std::cos(1.7 * i));
  for (const FrontendConfig& c : {parakeet(), whisper()}) {
    const Features one = run(c, x, 1);
    ASSERT_EQ(one.status, 0);
    // The range includes 0, the default of run(), and 1000, which is more threads than the roughly
    // 300 frames to share out.
    for (int threads : {0, 2, 3, 8, 1000}) {
      const Features many = run(c, x, threads);
      EXPECT_EQ(many.frames, one.frames);
      // Exact equality, not a tolerance: how frames are divided must not change even the rounding.
      EXPECT_EQ(many.values, one.values) << threads << " threads";
    }
  }
  // One front end used from several threads at once gives every caller the same features.
  const MelFrontend shared(parakeet());
  const Features want = run(parakeet(), x, 2);
  // Sized before the threads start, because each one keeps a reference to its own element and
  // growing the vector would move them.
  std::vector<Features> got(4);
  {
    // The jthreads join when this block ends, so the results are read only after every caller has
    // finished.
    std::vector<std::jthread> callers;
    for (auto& g : got)
      callers.emplace_back([&] { g.status = shared.compute(x.data(), x.size(), g.values, g.mels, g.frames, 2); });
  }
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.values, want.values);
  }
}

// The validator's message and the constructor's exception are checked together. Each case starts
// from the defaults and changes as little as it can: the odd n_fft of 401 comes with a window of
// 400, and 1024 bands with n_fft 16384 are each allowed alone but multiply to 1024 x 8193 =
// 8389632 weights, 1024 over the limit.
TEST(MelFrontend, ConfigurationErrorsNameTheField) {
  struct Case {
    const char* name;
    void (*change)(FrontendConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"hop 0", [](FrontendConfig& c) { c.hop_length = 0; }, "hop_length must be at least 1 (got 0)"},
      {"negative hop", [](FrontendConfig& c) { c.hop_length = -160; }, "hop_length must be at least 1"},
      {"odd n_fft", [](FrontendConfig& c) { c.n_fft = 401; c.win_length = 400; }, "n_fft must be even (got 401)"},
      {"n_fft 0", [](FrontendConfig& c) { c.n_fft = 0; }, "n_fft must be 2 to 65536 (got 0)"},
      {"n_fft too large", [](FrontendConfig& c) { c.n_fft = 1 << 17; }, "n_fft must be 2 to 65536"},
      {"no mel bands", [](FrontendConfig& c) { c.num_mels = 0; }, "num_mels must be 1 to 1024 (got 0)"},
      {"too many mel bands", [](FrontendConfig& c) { c.num_mels = 1025; }, "num_mels must be 1 to 1024 (got 1025)"},
      {"filter bank too large", [](FrontendConfig& c) { c.num_mels = 1024; c.n_fft = 16384; },
       "num_mels x (n_fft/2+1) must be at most 8388608 weights (got 8389632)"},
      {"window longer than the FFT", [](FrontendConfig& c) { c.win_length = 513; }, "win_length must be 1 to n_fft (512)"},
      {"empty window", [](FrontendConfig& c) { c.win_length = 0; }, "win_length must be 1 to n_fft"},
      {"no sample rate", [](FrontendConfig& c) { c.sample_rate = 0; }, "sample_rate must be at least 1"},
      {"f_max not above f_min", [](FrontendConfig& c) { c.f_min = 8000.0f; }, "f_max must be above f_min"},
      {"negative f_min", [](FrontendConfig& c) { c.f_min = -1.0f; }, "f_min must be 0 or more"},
      {"filterbank of the wrong size", [](FrontendConfig& c) { c.mel_filterbank.assign(100, 1.0f); },
       "mel_filterbank must hold num_mels x (n_fft/2+1) = 32896 weights (got 100)"},
      {"NaN in the window", [](FrontendConfig& c) { c.window_weights.assign(400, NAN); }, "window_weights holds a value"},
      {"infinite pre-emphasis", [](FrontendConfig& c) { c.pre_emphasis = INFINITY; }, "pre_emphasis must be finite"},
  };
  for (const auto& c : cases) {
    FrontendConfig config;
    c.change(config);
    const auto why = transcribe::validate_frontend_config(config);
    ASSERT_TRUE(why.has_value()) << c.name;
    // A substring search, since several cases list only the start of the message.
    EXPECT_NE(why->find(c.message), std::string::npos) << c.name << ": " << *why;
    try {
      // A try block rather than EXPECT_THROW, because the text of the exception is compared too:
      // it must equal the validator's message in full.
      MelFrontend f(config);
      ADD_FAILURE() << c.name << ": built a front end";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), *why) << c.name;
    }
  }
  EXPECT_FALSE(transcribe::validate_frontend_config(FrontendConfig{}));
  EXPECT_FALSE(transcribe::validate_frontend_config(supplied()));
  // f_min and f_max do not matter when the filterbank is supplied.
  FrontendConfig ignored = supplied();
  // The same setting would fail the f_max check if the filterbank had to be built from these
  // edges.
  ignored.f_min = 9000.0f;
  EXPECT_FALSE(transcribe::validate_frontend_config(ignored));
}

TEST(MelFrontend, SuppliedFilterbankAndWindowAreUsedUnchanged) {
  const FrontendConfig c = supplied();
  const MelFrontend f(c);
  EXPECT_EQ(f.filterbank(), c.mel_filterbank);
  ASSERT_EQ(f.window().size(), static_cast<std::size_t>(c.n_fft));
  // Without padding the supplied window starts at offset 0; the rest of the frame is zero.
  for (int i = 0; i < c.n_fft; ++i)
    EXPECT_EQ(f.window()[i], i < c.win_length ? static_cast<double>(c.window_weights[i]) : 0.0) << i;
  // With the filterbank given as weights, and window and hop counted in samples, neither the band
  // edges nor the sample rate has anything left to influence, so the outputs must be identical.
  FrontendConfig moved = c;
  moved.f_min = 3000.0f;
  moved.f_max = 4000.0f;
  moved.sample_rate = 8000;
  const std::vector<float> x = square(4000, 30);
  EXPECT_EQ(run(c, x).values, run(moved, x).values);

  // Negative weights in a supplied filterbank still give finite features.
  FrontendConfig negative = c;
  // Negated weights make the band energies zero or negative, where a logarithm is not finite, and
  // a clamp of 0 gives no positive floor from the configuration. The front end itself has to keep
  // the result finite.
  negative.log_clamp_min = 0.0f;
  for (float& w : negative.mel_filterbank) w = -w;
  for (float v : run(negative, x).values) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace engine_frontend_mel_frontend_test
