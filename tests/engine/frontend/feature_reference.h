// Runs the numpy reference front ends of tools/frontend/feature_reference.py on samples the test
// chooses, and compares the engine's features with them.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace feature_test {

inline void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<std::size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline bool run_reference(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + quoted(vorsaline::testing::source_dir() / "tools/frontend/feature_reference.py");
  for (const auto& a : args) cmd += " " + a;
  return std::system(cmd.c_str()) == 0;
}

// The samples of the spoken fixture, as floats in [-1, 1).
inline std::vector<float> speech_samples() {
  vorsaline::testing::TempDir dir;
  const auto out = dir / "speech.f32";
  if (!run_reference({"wav", quoted(vorsaline::testing::fixture_path("speech_16k.wav")), quoted(out)})) return {};
  return read_f32(out);
}

struct Job {
  std::string kind;  // "mel" or "kaldi"
  nlohmann::json config;
  std::vector<float> samples;
};

// The reference's features for each job, from one run of the reference (numpy starts slowly).
inline std::vector<std::vector<float>> reference(const std::vector<Job>& jobs) {
  vorsaline::testing::TempDir dir;
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto in = dir / ("in" + std::to_string(i) + ".f32");
    write_f32(in, jobs[i].samples);
    list.push_back({{"kind", jobs[i].kind}, {"config", jobs[i].config}, {"input", in.string()},
                    {"output", (dir / ("out" + std::to_string(i) + ".f32")).string()}});
  }
  std::ofstream(dir / "jobs.json") << list.dump();
  EXPECT_TRUE(run_reference({"batch", quoted(dir / "jobs.json")}));
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < jobs.size(); ++i) out.push_back(read_f32(dir / ("out" + std::to_string(i) + ".f32")));
  return out;
}

// Every value within 5e-4 of the reference, relative to the value, or to 1 for values below 1
// (normalised features cross zero, where a pure relative bound means nothing). The float FFT's
// rounding is relative to a frame's loudest bin, so quiet bins carry more of it after the log, and
// it differs between machines with and without fused multiply-add.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  std::size_t bad = 0, first = 0;
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!std::isfinite(got[i])) {
      ADD_FAILURE() << what << ": value " << i << " is not finite";
      return;
    }
    const double err = std::fabs(double(got[i]) - double(want[i])) / std::max(1.0, std::fabs(double(want[i])));
    if (err > 5e-4 && bad++ == 0) first = i;
    worst = std::max(worst, err);
  }
  EXPECT_EQ(bad, 0u) << what << ": " << bad << " values off, first at " << first << " (" << got[first] << " vs "
                     << want[first] << "), worst relative error " << worst;
}

}  // namespace feature_test
