#pragma once
// Reading back what the journal wrote: the WAV header's data size and the samples after it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorsaline::dictation_journal::testing {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct WavContent {
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;  // every whole sample after the 44-byte header
};

inline WavContent read_wav(const std::filesystem::path& p) {
  const std::string b = file_bytes(p);
  WavContent w;
  if (b.size() < 44) return w;
  std::memcpy(&w.riff_size, b.data() + 4, 4);
  std::memcpy(&w.data_size, b.data() + 40, 4);
  w.samples.resize((b.size() - 44) / 2);
  // A file with its header only (the writer has not appended yet) has no samples to copy.
  if (!w.samples.empty()) std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  return w;
}

// The test signal: sample i of a take, exact in 16 bits after the journal's conversion.
inline float test_sample(std::size_t i) { return static_cast<float>(static_cast<int>(i % 2000) - 1000) / 1024.0f; }

}  // namespace vorsaline::dictation_journal::testing
