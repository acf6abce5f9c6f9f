#pragma once
// The legacy single-file whisper model format ("lmgg"): hyper-parameters, mel filter bank,
// vocabulary and a tensor directory, read and bounds-checked without touching the payloads; and the
// loader that streams the payloads into the tensors a family built from that directory.
#include <cstdint>
#include <string>
#include <vector>

struct ggml_tensor;

namespace transcribe {

struct WhisperBinTensor {
  std::string name;
  int32_t type = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

struct WhisperBinFile {
  std::string path;
  int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
  bool multilingual = false;
  int32_t n_langs = 0;
  int32_t n_mel = 0, n_fft = 0;
  std::vector<float> mel_filters;
  std::vector<std::string> vocab;
  std::vector<WhisperBinTensor> tensors;
};

struct WhisperBinSlot {
  ggml_tensor* tensor = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

constexpr uint32_t kWhisperBinMagic = 0x67676D6C;

// 0; 1 for a null path; 3 when nothing exists at the path; 5 when the header is not a known whisper
// geometry; 4 for everything else (each with one error line). On failure `out` must not be used.
int read_whisper_bin(const char* path, WhisperBinFile& out);

// Streams each slot's bytes from the file into its tensor's backend memory. 0 or 4.
int load_whisper_bin_tensor_data(const char* path, const std::vector<WhisperBinSlot>& slots, const char* tag);

}  // namespace transcribe
