#pragma once
// A file shaped like the 0.6B Parakeet TDT model with random weights, the joint biased towards the
// blank; written once into $TMPDIR and shared by the benchmarks that load it.
#include <filesystem>
#include <string>

#include "bench/parakeet_model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace parakeet_bench {

using parakeet_model_file::kC, parakeet_model_file::kD, parakeet_model_file::kFf, parakeet_model_file::kK,
    parakeet_model_file::kLayers;
inline constexpr int kDurations[] = {0, 1, 2, 3, 4};

inline std::filesystem::path model_path(ggml_type type) {
  return parakeet_model_file::temp_path(std::string("parakeet-0.6b-random-") + ggml_type_name(type) + ".gguf");
}

inline void write_model(const std::filesystem::path& path, ggml_type matrix_type) {
  parakeet_model_file::Writer file;
  file.set_encoder("tdt");
  file.set_decoder(5);
  gguf_set_arr_data(file.gguf(), "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, kDurations, 5);
  file.set_frontend("per_feature");
  // Blank-heavy: the blank wins about two frames in three, so the loop runs about a token per three frames.
  file.add_weights(matrix_type, parakeet_model_file::stem_bands(false), 5, 1.6f);
  file.write(path);
}

}  // namespace parakeet_bench
