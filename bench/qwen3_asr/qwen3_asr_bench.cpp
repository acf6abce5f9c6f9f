// Qwen3-ASR offline runs on a random F16 file of the published 0.6B geometry: the Qwen3-0.6B
// decoder (28 layers of width 1024, 16 query heads and 8 key/value heads of 128, feed-forward 3072,
// a tied vocabulary of 151 936) behind the audio encoder published with it (18 blocks of width 896,
// 14 heads, feed-forward 3584, a stem of 480 channels over 128 mel bins, n_window 50), for 5 and
// 30 s of audio on 1, 2, 4 and 8 threads.
//
// Every run decodes kTokens tokens: the abort callback, which the run asks before each decoder
// step, ends it there, and the times at which it is asked split the run into the encoder pass, the
// prefill and the steps. Counters: audio seconds per wall second (x_realtime), frontend_ms,
// encoder_ms, prefill_ms, ms_per_token, and the encoder's and the decoder's GFLOP/s against ggml's
// F16 matrix products on their own weight shapes measured right before and after each run
// (encoder_of_mulmat, decoder_of_mulmat). The file (about 1.3 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "transcribe.h"

namespace {

constexpr int kEncLayers = 18, kD = 896, kEncHeads = 14, kEncFf = 3584, kDh = 480, kMels = 128, kWindow = 50;
constexpr int kDecLayers = 28, kH = 1024, kHeads = 16, kKvHeads = 8, kHd = 128, kFf = 3072, kVocab = 151936;
constexpr engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, true};
constexpr int kFreq = 16;  // mel bins after the stem
constexpr int kTokens = 32;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{3} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "qwen3_asr");
  const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", kEncLayers}, {e + "d_model", kD}, {e + "n_heads", kEncHeads}, {e + "ffn_dim", kEncFf},
      {e + "num_mel_bins", kMels}, {e + "downsample_hidden", kDh}, {e + "output_dim", kH},
      {e + "max_source_positions", 1500}, {e + "n_window", kWindow}, {e + "n_window_infer", 400},
      {e + "conv_chunksize", 500}, {d + "n_layers", kDecLayers}, {d + "hidden_size", kH},
      {d + "intermediate_size", kFf}, {d + "n_heads", kHeads}, {d + "n_kv_heads", kKvHeads}, {d + "head_dim", kHd},
      {d + "rope_mrope_section_t", 24}, {d + "rope_mrope_section_h", 20}, {d + "rope_mrope_section_w", 20},
      {d + "max_position_embeddings", 65536}, {d + "vocab_size", kVocab}, {"stt.qwen3_asr.audio_token_id", 3},
      {"stt.qwen3_asr.audio_start_token_id", 4}, {"stt.qwen3_asr.audio_end_token_id", 5},
      {"stt.frontend.num_mels", kMels}, {"stt.frontend.sample_rate", 16000}, {"stt.frontend.n_fft", 400},
      {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160}, {"tokenizer.ggml.eos_token_id", 1}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  const std::pair<std::string, const char*> strs[] = {
      {e + "activation", "gelu"}, {d + "hidden_act", "silu"}, {"stt.frontend.type", "mel"},
      {"stt.frontend.window", "hann_periodic"}, {"stt.frontend.normalize", "per_utterance"},
      {"tokenizer.ggml.model", "gpt2"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k.c_str(), v);
  const std::pair<std::string, float> f32s[] = {{d + "rms_norm_eps", 1e-6f}, {d + "rope_theta", 1e6f},
                                                {"stt.frontend.dither", 0.0f}, {"stt.frontend.pre_emphasis", 0.0f},
                                                {"stt.frontend.f_min", 0.0f}, {"stt.frontend.f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  std::vector<std::string> pieces = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "<|audio_pad|>", "<|audio_start|>",
                                     "<|audio_end|>", "system", "user", "assistant"};
  for (int i = static_cast<int>(pieces.size()); i < kVocab; ++i) pieces.push_back("p" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  file.add_tensor("enc.conv.0.weight", {3, 3, 1, kDh}, w, 0.3f);
  file.add_tensor("enc.conv.0.bias", {kDh}, v, 0.1f);
  for (int i : {1, 2}) {
    file.add_tensor("enc.conv." + std::to_string(i) + ".weight", {3, 3, kDh, kDh}, w, 0.015f);
    file.add_tensor("enc.conv." + std::to_string(i) + ".bias", {kDh}, v, 0.1f);
  }
  file.add_tensor("enc.conv_out.weight", {kDh * kFreq, kD}, w, 0.011f);
  engine_bench::add_encoder_blocks(file, kEncLayers, kD, kEncFf, true);
  engine_bench::add_layer_norm(file, "enc.ln_post", kD);
  engine_bench::add_linear(file, "enc.proj1", kD, kD, true);
  engine_bench::add_linear(file, "enc.proj2", kD, kH, true);
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, w, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

// Mel frames (the front end drops the last of its seconds·100 + 1), chunks and audio rows of
// `seconds` of audio.
int mel_frames(int seconds) { return seconds * 100; }
int chunks(int seconds) { return (mel_frames(seconds) + 2 * kWindow - 1) / (2 * kWindow); }
int64_t audio_rows(int seconds) {
  const int n = mel_frames(seconds), c = chunks(seconds), last = n - (c - 1) * 2 * kWindow;
  return int64_t{c - 1} * 13 + (((last + 1) / 2 + 1) / 2 + 1) / 2;
}

// Multiply-adds of the encoder, two operations each: the stem over every chunk's 100 frames, the
// blocks' projections, scores and weighted values over the audio rows, and the projector.
double encoder_flops(int seconds) {
  const double C = chunks(seconds), T = static_cast<double>(audio_rows(seconds)), D = kD, K = kDh;
  const double stem = C * (2.0 * 9 * K * (50.0 * 64) + 2.0 * 9 * K * K * (25.0 * 32) + 2.0 * 9 * K * K * (13.0 * 16) +
                           2.0 * K * kFreq * D * 13);
  const double block = 8.0 * T * D * D + 4.0 * T * D * kEncFf + 4.0 * T * T * D;
  return stem + kEncLayers * block + 2.0 * T * D * D + 2.0 * T * D * kH;
}

double step_flops(double n_kv) { return engine_bench::step_flops(kDecoder, kVocab, n_kv); }

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("qwen3-asr-0.6b-random-f16.gguf", &write_model);
  return m.get();
}

void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const double prompt = 15.0 + static_cast<double>(audio_rows(seconds));
  engine_bench::count_decoder_runs(state, model(), seconds, threads, kTokens, encoder_flops(seconds),
                                   step_flops(prompt + kTokens / 2.0),
                                   engine_bench::kept_reference(GGML_TYPE_F16, {{kD, kD}, {kD, kEncFf}, {kEncFf, kD}},
                                                                audio_rows(seconds)),
                                   engine_bench::kept_reference(GGML_TYPE_F16,
                                                                engine_bench::step_weight_shapes(kDecoder, kVocab), 1));
}

BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<5, 30>)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
