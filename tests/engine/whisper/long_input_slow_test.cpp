// A ten-minute input runs window by window in memory that does not grow with its length beyond
// the input and its mel. Its own executable, so the process's peak memory belongs to this test.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/whisper/run_support.h"

namespace engine_whisper_long_input_slow_test {
namespace {

// Peak resident memory of this process so far, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(WhisperLongInput, TenMinutesRunInBoundedMemory) {
  whisper_run_test::Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  ext.seed = 1;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &ext;
  ASSERT_EQ(l.run(whisper_run_test::audio(30.0), &p), TRANSCRIBE_STATUS_OK);
  const auto pcm = whisper_run_test::audio(600.0);
  const long before = peak_kib();
  ASSERT_GT(before, 0);

  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  const long grown_mib = (peak_kib() - before) / 1024;
  // The 60000-frame mel is 18 MiB, held once frame-major and briefly band-major beside it.
  RecordProperty("peak_growth_mib", static_cast<int>(grown_mib));
  EXPECT_LT(grown_mib, 128) << "peak grew by " << grown_mib << " MiB";
  EXPECT_EQ(l.ws().mel.size(), size_t{60000} * 80);
  EXPECT_EQ(l.ws().enc_out.n_frames, 1500);
  EXPECT_EQ(l.ws().kv.n_ctx, 64);
  const auto& traces = l.ws().chunk_traces;
  ASSERT_GE(traces.size(), 20u);
  EXPECT_EQ(traces.back().end_ms, 600000);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 2);
}

}  // namespace
}  // namespace engine_whisper_long_input_slow_test
