// Proves the ONNX Runtime build: the Silero v4 voice detector tells generated speech from silence.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "tests/support/fixtures.h"

namespace {

std::vector<float> read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

// Speech probability of each 512-sample window, carrying the recurrent state across windows.
std::vector<float> probabilities(Ort::Session& session, const std::vector<float>& audio) {
  constexpr int64_t kWindow = 512;
  std::vector<float> h(2 * 64, 0.f), c(2 * 64, 0.f), result;
  int64_t sr = 16000;
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  std::array<int64_t, 2> in_shape{1, kWindow};
  std::array<int64_t, 3> state_shape{2, 1, 64};
  for (size_t off = 0; off + kWindow <= audio.size(); off += kWindow) {
    std::vector<float> window(audio.begin() + static_cast<long>(off), audio.begin() + static_cast<long>(off + kWindow));
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(mem, window.data(), window.size(), in_shape.data(), in_shape.size()),
        Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), state_shape.size()),
        Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), state_shape.size())};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, 3);
    result.push_back(out[0].GetTensorData<float>()[0]);
    std::copy_n(out[1].GetTensorData<float>(), h.size(), h.begin());
    std::copy_n(out[2].GetTensorData<float>(), c.size(), c.begin());
  }
  return result;
}

TEST(OnnxSmoke, SileroTellsSpeechFromSilence) {
  auto model = vorsaline::testing::source_dir() / "resources/models/silero_vad_v4.onnx";
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env, model.c_str(), opts);

  auto speech = read_wav(vorsaline::testing::fixture_path("speech_16k.wav"));
  ASSERT_GT(speech.size(), 16000u) << "speech fixture missing or short";
  std::vector<float> silence(16000, 0.f);

  auto sp = probabilities(session, speech);
  auto si = probabilities(session, silence);
  ASSERT_FALSE(sp.empty());
  float speech_max = *std::max_element(sp.begin(), sp.end());
  float speech_mean = std::accumulate(sp.begin(), sp.end(), 0.f) / static_cast<float>(sp.size());
  float silence_max = *std::max_element(si.begin(), si.end());
  EXPECT_GT(speech_max, 0.9f);
  EXPECT_GT(speech_mean, 0.5f);
  EXPECT_LT(silence_max, 0.1f);
}

}  // namespace
