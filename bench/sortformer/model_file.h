/*
 * Turns a set of geometry constants and random draws into GGUF files that the engine can load as
 * models. Both writers go through add_diarizer, which puts metadata and tensors into a Writer
 * owned by its caller; the standalone file uses bare tensor names, the combined one a prefix. The
 * same constants feed the metadata, the tensor shapes and the benchmark's operation counts, so a
 * change here moves all three together.
 */
#pragma once
// Random F16 files of the published 4-speaker streaming Sortformer (17-layer FastConformer encoder
// of width 512, 18-layer transformer of width 192, 128 mels, the model's stream settings: chunks of
// 188 frames, a 188-frame cache, no FIFO), and the catalog's cache-aware streaming Parakeet
// (bench/parakeet_stream/model_file.h) with speaker kernels and that diarizer embedded. Written once
// into $TMPDIR and shared by the benchmarks.
#include <cmath>
#include <filesystem>
#include <string>

#include "bench/parakeet_model_file.h"
#include "bench/parakeet_stream/model_file.h"
#include "ggml.h"
#include "gguf.h"

namespace sortformer_bench {

inline constexpr parakeet_model_file::EncoderGeometry kEncoder{17, 512, 8, 2048, 9, 256};
inline constexpr int kTfLayers = 18, kTfD = 192, kTfHeads = 8, kTfFf = 768, kSpeakers = 4;
// Lengths in encoder frames, each 8 mel frames, so a chunk covers 188 * 8 = 1504 mel frames. With
// no FIFO, a full chunk's 188 frames move straight on to the cache, which is then full after one
// pass.
inline constexpr int kChunk = 188, kCache = 188, kFifo = 0, kPeriod = 188;

// The name does not encode the geometry, so after a change to the constants or weights a file left
// in the temporary directory must be deleted to be written anew.
inline std::filesystem::path model_path() {
  return parakeet_model_file::temp_path("sortformer-4spk-streaming-random-f16.gguf");
}
inline std::filesystem::path multitalker_path() {
  return parakeet_model_file::temp_path("parakeet-multitalker-random-f16.gguf");
}

// The diarizer's keys and weights, its tensor names under `prefix`.
inline void add_diarizer(parakeet_model_file::Writer& file, const std::string& prefix) {
  gguf_context* g = file.gguf();
  const std::pair<const char*, uint32_t> keys[] = {
      {"max_speakers", kSpeakers}, {"frame_hop", 1280},
      {"encoder.n_layers", kEncoder.layers}, {"encoder.d_model", kEncoder.d},
      {"encoder.n_heads", kEncoder.heads}, {"encoder.d_ff", kEncoder.ff},
      {"encoder.conv_kernel", kEncoder.kernel}, {"encoder.subsampling_factor", 8},
      {"encoder.subsampling_channels", kEncoder.channels}, {"encoder.feat_in", parakeet_model_file::kMels},
      {"encoder.pos_emb_max_len", 5000}, {"transformer.n_layers", kTfLayers},
      {"transformer.d_model", kTfD}, {"transformer.n_heads", kTfHeads},
      {"transformer.d_ff", kTfFf}, {"stream.chunk_len", kChunk},
      {"stream.spkcache_len", kCache}, {"stream.fifo_len", kFifo},
      {"stream.spkcache_update_period", kPeriod}};
  // The keys do not take the prefix: they stay under "stt.sortformer." in both files, and only
  // tensor names change.
  for (const auto& [k, v] : keys) gguf_set_val_u32(g, (std::string("stt.sortformer.") + k).c_str(), v);
  gguf_set_val_str(g, "stt.sortformer.encoder.conv_norm_type", "batch_norm");
  gguf_set_val_str(g, "stt.sortformer.transformer.activation", "relu");

  file.add_encoder(prefix, kEncoder, GGML_TYPE_F16, parakeet_model_file::stem_bands(false));
  // Adds the prefix to each name; base stays 0 unless given, as the norm weights do with 1.
  auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, float scale, float base = 0.0f) {
    file.add_tensor(prefix + name, std::move(ne), type, scale, base);
  };
  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  const int64_t d = kEncoder.d, ff = kEncoder.ff;
  for (int l = 0; l < kEncoder.layers; ++l) {
    const std::string e = "enc.blocks." + std::to_string(l) + ".";
    // Each bias is as long as its layer's output: 2048 for the first feed-forward product, 1024
    // for the first pointwise convolution, which doubles the width, and 512 for the rest.
    const std::pair<const char*, int64_t> biases[] = {
        {"ff1.linear1", ff}, {"ff1.linear2", d}, {"attn.linear_q", d}, {"attn.linear_k", d},
        {"attn.linear_v", d}, {"attn.linear_out", d}, {"conv.pointwise1", 2 * d}, {"conv.depthwise", d},
        {"conv.pointwise2", d}, {"ff2.linear1", ff}, {"ff2.linear2", d}};
    for (const auto& [name, n] : biases) add(e + name + ".bias", {n}, v, 0.1f);
  }
  // Weights are scaled by one over the root of the input width, so a sum over that many
  // unit-variance inputs keeps a variance near 1: about 0.072 for 192 inputs, 0.044 for 512 and
  // 0.036 for 768.
  const float sd = 1.0f / std::sqrt(static_cast<float>(kTfD));
  // Shapes are in ggml order, input width first: 512 in, 192 out.
  add("diar.encoder_proj.weight", {d, kTfD}, w, 1.0f / std::sqrt(static_cast<float>(d)));
  add("diar.encoder_proj.bias", {kTfD}, v, 0.1f);
  for (int l = 0; l < kTfLayers; ++l) {
    const std::string b = "tf.blocks." + std::to_string(l) + ".";
    add(b + "norm_1.weight", {kTfD}, v, 0.1f, 1.0f);
    add(b + "norm_1.bias", {kTfD}, v, 0.1f);
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
      add(b + n + ".weight", {kTfD, kTfD}, w, sd);
      add(b + n + ".bias", {kTfD}, v, 0.1f);
    }
    add(b + "norm_2.weight", {kTfD}, v, 0.1f, 1.0f);
    add(b + "norm_2.bias", {kTfD}, v, 0.1f);
    add(b + "ff.in.weight", {kTfD, kTfFf}, w, sd);
    add(b + "ff.in.bias", {kTfFf}, v, 0.1f);
    add(b + "ff.out.weight", {kTfFf, kTfD}, w, 1.0f / std::sqrt(static_cast<float>(kTfFf)));
    add(b + "ff.out.bias", {kTfD}, v, 0.1f);
  }
  add("diar.fc1.weight", {kTfD, kTfD}, w, sd);
  add("diar.fc1.bias", {kTfD}, v, 0.1f);
  // Three times the usual scale spreads this head's outputs further from zero. The 1.0 on its bias
  // is the scale too, not the base.
  add("diar.single_spk_head.weight", {kTfD, kSpeakers}, w, 3.0f * sd);
  add("diar.single_spk_head.bias", {kSpeakers}, v, 1.0f);
  // This head takes 384 inputs, twice the transformer's width.
  add("diar.spk_head.weight", {2 * kTfD, kSpeakers}, w, sd);
  add("diar.spk_head.bias", {kSpeakers}, v, 0.1f);
}

inline void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{1} << 30);
  gguf_set_val_str(file.gguf(), "general.architecture", "sortformer");
  file.set_frontend("per_feature");
  add_diarizer(file, "");
  file.write(path);
}

// The streaming Parakeet with a speaker kernel and a background kernel at position 0, and the
// diarizer under "sortformer.".
inline void write_multitalker(const std::filesystem::path& path) {
  using parakeet_model_file::kD;
  // The callback adds to the Parakeet's own Writer, so both models end up in one file.
  parakeet_stream_bench::write_model(path, parakeet_stream_bench::Style::cache_aware, [](parakeet_model_file::Writer& file) {
    gguf_context* g = file.gguf();
    gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_type", "ff");
    // The one entry is layer 0, the same index as in the kernel tensor names below; a further
    // layer needs its entry, the count and its tensors changed together.
    const int32_t layers[] = {0};
    gguf_set_arr_data(g, "stt.parakeet.encoder.spk_kernel_layers", GGUF_TYPE_INT32, layers, 1);
    gguf_set_val_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", true);
    for (const char* kernel : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
      for (const char* i : {"0", "3"}) {
        // A tenth of the usual scale keeps the kernels' outputs small beside their inputs.
        file.add_tensor(std::string(kernel) + i + ".weight", {kD, kD}, GGML_TYPE_F16, 0.1f / std::sqrt(float{kD}));
        file.add_tensor(std::string(kernel) + i + ".bias", {kD}, GGML_TYPE_F32, 0.01f);
      }
    }
    // The flag and the diarizer's tensors belong together, and the prefix keeps their names apart
    // from the Parakeet's.
    gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", true);
    add_diarizer(file, "sortformer.");
  });
}

}  // namespace sortformer_bench
