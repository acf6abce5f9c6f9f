#pragma once
// Whisper files of the real tiny, base and small geometries with random weights (F16, 30 s windows,
// a 448-position decoder, the multilingual vocabulary), written once into $TMPDIR by
// tools/whisper/whisper_test_model.py and shared by the benchmarks that load them.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace whisper_bench {

struct Geometry {
  const char* name;
  int d_model, n_heads, n_layers;
};

inline constexpr Geometry kGeometries[] = {{"tiny", 384, 6, 4}, {"base", 512, 8, 6}, {"small", 768, 12, 12}};

// The file's path without its extension.
inline std::filesystem::path model_path(const Geometry& g) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / (std::string("vorsaline-whisper-") + g.name + "-f16");
}

inline bool ensure_model(const Geometry& g) {
  const auto prefix = model_path(g);
  if (std::filesystem::exists(prefix.string() + ".gguf")) return true;
  const std::string cmd = std::string("PYTHONPATH=") + VORSALINE_SOURCE_DIR + "/third_party/gguf-py /usr/bin/python3 " +
                          VORSALINE_SOURCE_DIR + "/tools/whisper/whisper_test_model.py write --gguf-only --dtype f16" +
                          " --audio-ctx 1500 --text-ctx 448 --d " + std::to_string(g.d_model) + " --heads " +
                          std::to_string(g.n_heads) + " --layers " + std::to_string(g.n_layers) + " --out " +
                          prefix.string();
  return std::system(cmd.c_str()) == 0;
}

// A gliding tone, 16 kHz.
inline std::vector<float> tones(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 50 * std::sin(0.7 * t)) * t));
  }
  return pcm;
}

}  // namespace whisper_bench
