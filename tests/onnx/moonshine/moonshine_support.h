#pragma once
// What the tests of both Moonshine engines share: audio that selects a program of the toy models
// that tools/onnx/make_fixtures.py writes, the text of a call, and copies of fixture directories.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/session/session.h"
#include "tests/onnx/log_capture.h"
#include "tests/support/temp_dir.h"

namespace moonshine_test {

// Silence after one sample whose value selects the program.
inline std::vector<float> program(int p, std::size_t samples) {
  std::vector<float> audio(samples, 0.f);
  if (!audio.empty()) audio[0] = static_cast<float>(p);
  return audio;
}

// The text of a call that must succeed; the engines give no segments.
inline std::string text_of(const olvane::EngineResult<olvane::TranscriptionResult>& result) {
  EXPECT_TRUE(result) << result.error().message();
  if (!result) return "<error>";
  EXPECT_FALSE(result->segments);
  return result->text;
}

// A copy of a fixture directory with files removed and, when a source is given, put in their place.
inline std::filesystem::path copy_with(const vorsaline::testing::TempDir& dir, const std::filesystem::path& fixture,
                                       std::initializer_list<std::pair<const char*, std::filesystem::path>> changes) {
  namespace fs = std::filesystem;
  auto out = dir.path() / "model";
  fs::create_directories(out);
  for (const auto& e : fs::directory_iterator(fixture))
    fs::copy_file(e.path(), out / e.path().filename(), fs::copy_options::overwrite_existing);
  for (const auto& [name, source] : changes) {
    fs::remove(out / name);
    if (!source.empty()) fs::copy_file(source, out / name);
  }
  return out;
}

// How often the repetition guard stopped decoding on `token`.
inline int guard_stops(vorsaline::testing::LogCapture& logs, int token) {
  int stops = 0;
  const std::string message = "Greedy decode: token " + std::to_string(token) + " repeated 9 consecutive times, stopping";
  for (const auto& l : logs.lines(vorsaline::log::Level::warn))
    stops += l.target == "olvane::decode::greedy" && l.message == message;
  return stops;
}

}  // namespace moonshine_test
