#pragma once
// Streaming Parakeet files of the catalog's streaming geometry (the 0.6B encoder, RNN-T with a
// 2-layer predictor of 640) with random F16 weights, the joint biased so far towards the blank that
// it wins at every frame (with random weights one class wins everywhere; a token at every frame
// would run the predictor ten times a frame, where speech runs it about once in two frames). Two
// attention styles: cache-aware (chunked_limited, contexts (70, 13), training menu rights 13, 1 and
// 0, causal stem and convolution) and buffered (chunked_limited_with_rc, window menu 70 / 7 / 1).
// Written once into $TMPDIR and shared by the benchmarks.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "bench/parakeet_model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace parakeet_stream_bench {

using parakeet_model_file::kC, parakeet_model_file::kD, parakeet_model_file::kFf, parakeet_model_file::kK,
    parakeet_model_file::kLayers, parakeet_model_file::stem_bands;
inline constexpr int kLeft = 70, kRight = 13;
inline constexpr int kWindowLeft = 70, kWindowChunk = 7, kWindowRight = 1;

enum class Style { cache_aware, buffered };

inline std::filesystem::path model_path(Style style) {
  return parakeet_model_file::temp_path(style == Style::cache_aware ? "parakeet-stream-cache-aware-random-f16.gguf"
                                                                    : "parakeet-stream-buffered-random-f16.gguf");
}

// `extra` adds to the file before it is written (a diarizer, speaker kernels).
inline void write_model(const std::filesystem::path& path, Style style,
                        const std::function<void(parakeet_model_file::Writer&)>& extra = {}) {
  const bool cache_aware = style == Style::cache_aware;
  parakeet_model_file::Writer file;
  gguf_context* g = file.gguf();
  file.set_encoder("rnnt");
  gguf_set_val_str(g, "stt.parakeet.encoder.conv_norm_type", "batch_norm");
  if (cache_aware) {
    gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "chunked_limited");
    gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", kLeft);
    gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", kRight);
    const int32_t menu[] = {kLeft, kRight, kLeft, 1, kLeft, 0};
    gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, menu, 6);
    gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", kK - 1);
    gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", 0);
  } else {
    gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
    const std::pair<const char*, int32_t> menus[] = {
        {"left", kWindowLeft}, {"chunk", kWindowChunk}, {"right", kWindowRight}};
    for (const auto& [name, v] : menus) {
      gguf_set_arr_data(g, (std::string("stt.parakeet.encoder.att_chunk_") + name + "_choices").c_str(),
                        GGUF_TYPE_INT32, &v, 1);
    }
  }
  file.set_decoder(0);
  // Cache-aware streaming needs features that do not depend on how much audio is buffered.
  file.set_frontend(cache_aware ? "none" : "per_feature");
  file.add_weights(GGML_TYPE_F16, stem_bands(cache_aware), 0, 2.5f);
  if (extra) extra(file);
  file.write(path);
}

}  // namespace parakeet_stream_bench
