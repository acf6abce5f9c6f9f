#pragma once
// Writes legacy single-file whisper models byte by byte, so tests can state every field, including
// the hostile ones.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace whisper_test {

struct LegacyTensor {
  std::vector<int32_t> ne;
  std::string name;
  int32_t type = 0;
  int64_t payload_bytes = -1;  // -1: exactly what the type and dimensions need (F32/F16 only)
};

struct LegacyFile {
  uint32_t magic = 0x67676D6C;
  int32_t hparams[11] = {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
  int32_t n_mel = 80, n_fft = 201;
  int32_t filter_count = -1;  // -1: n_mel × n_fft
  int32_t vocab_count = -1;   // -1: vocab.size()
  std::vector<std::string> vocab = {"a", "b", "c"};
  std::vector<uint32_t> token_lengths;  // overrides the stored lengths when set
  std::vector<LegacyTensor> tensors = {{{4, 2}, "encoder.conv1.bias", 0, -1}};
  int64_t cut_at = -1;  // truncate the written bytes to this length

  std::string bytes() const {
    std::string out;
    auto u32 = [&out](uint32_t v) {
      char b[4];
      std::memcpy(b, &v, 4);
      out.append(b, 4);
    };
    auto i32 = [&u32](int32_t v) { u32(static_cast<uint32_t>(v)); };
    u32(magic);
    for (int32_t v : hparams) i32(v);
    i32(n_mel);
    i32(n_fft);
    const int64_t n_filters = filter_count >= 0 ? filter_count : static_cast<int64_t>(n_mel) * n_fft;
    out.append(static_cast<size_t>(n_filters) * 4, '\0');
    i32(vocab_count >= 0 ? vocab_count : static_cast<int32_t>(vocab.size()));
    for (size_t i = 0; i < vocab.size(); ++i) {
      u32(i < token_lengths.size() ? token_lengths[i] : static_cast<uint32_t>(vocab[i].size()));
      out += vocab[i];
    }
    for (const LegacyTensor& t : tensors) {
      i32(static_cast<int32_t>(t.ne.size()));
      i32(static_cast<int32_t>(t.name.size()));
      i32(t.type);
      uint64_t count = 1;  // wraps for the hostile dimensions, whose payload size is always given
      for (int32_t d : t.ne) {
        i32(d);
        count *= static_cast<uint64_t>(static_cast<uint32_t>(d));
      }
      out += t.name;
      const int64_t bytes =
          t.payload_bytes >= 0 ? t.payload_bytes : static_cast<int64_t>(count * (t.type == 1 ? 2 : 4));
      out.append(static_cast<size_t>(bytes), '\0');
    }
    if (cut_at >= 0 && static_cast<size_t>(cut_at) < out.size()) out.resize(static_cast<size_t>(cut_at));
    return out;
  }

  void write(const std::string& path) const {
    std::ofstream f(path, std::ios::binary);
    const std::string b = bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
};

}  // namespace whisper_test
