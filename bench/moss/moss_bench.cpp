// MOSS offline runs on a random F16 file of a Whisper-large-style encoder (32 blocks of width 1280,
// 20 heads, feed-forward 5120, 128 mel bins, 30 s windows of 1500 positions) and a Qwen3-class
// decoder (28 layers of width 2048, 16 query heads and 8 key/value heads of 128, feed-forward 6144,
// a tied vocabulary of 151 936) joined by an adaptor that merges four encoder frames, for 30 s and
// 5 min of audio on 1, 2, 4 and 8 threads.
//
// Every run decodes kTokens tokens: the abort callback, which the run asks at its start and after
// each decoder step, ends it there, and the times at which it is asked split the run into the
// encoder pass, the prefill and the steps. Counters: audio seconds per wall second (x_realtime),
// frontend_ms, encoder_ms (the encoder windows and the adaptor), prefill_ms, ms_per_token, and the
// encoder's and the decoder's GFLOP/s against ggml's F16 matrix products on their own weight
// shapes measured right before and after each run (encoder_of_mulmat, decoder_of_mulmat). The
// file (about 4.7 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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

constexpr int kEncLayers = 32, kD = 1280, kEncHeads = 20, kEncFf = 5120, kMels = 128, kPositions = 1500;
constexpr int kMerge = 4, kTokensPerWindow = 375;  // 30 s of 10 ms frames, halved, merged by four
constexpr int kDecLayers = 28, kH = 2048, kHeads = 16, kKvHeads = 8, kHd = 128, kFf = 6144, kVocab = 151936;
constexpr engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, true};
constexpr int kTokens = 32;

// Ids of the small pieces at the front of the vocabulary.
constexpr int32_t kImStart = 0, kImEnd = 1, kNewline = 2, kAudioPad = 3, kAudioStart = 4, kAudioEnd = 5,
                  kUser = 6, kAssistant = 7, kDigit0 = 8;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{6} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "moss");
  const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", m = "stt.moss.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", kEncLayers}, {e + "d_model", kD}, {e + "n_heads", kEncHeads}, {e + "ffn_dim", kEncFf},
      {e + "num_mel_bins", kMels}, {e + "max_source_positions", kPositions}, {m + "adaptor.input_dim", kD * kMerge},
      {m + "audio_merge_size", kMerge}, {d + "n_layers", kDecLayers}, {d + "hidden_size", kH},
      {d + "intermediate_size", kFf}, {d + "n_heads", kHeads}, {d + "n_kv_heads", kKvHeads}, {d + "head_dim", kHd},
      {d + "max_position_embeddings", 40960}, {d + "vocab_size", kVocab}, {m + "audio_token_id", kAudioPad},
      {m + "time_marker_every_seconds", 1}, {"stt.frontend.num_mels", kMels}, {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 400}, {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160},
      {"tokenizer.ggml.eos_token_id", kImEnd}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  const std::pair<std::string, const char*> strs[] = {
      {e + "activation", "gelu"}, {d + "hidden_act", "silu"}, {"stt.frontend.type", "mel"},
      {"stt.frontend.window", "hann_periodic"}, {"stt.frontend.normalize", "per_utterance"},
      {"tokenizer.ggml.model", "gpt2"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k.c_str(), v);
  const std::pair<std::string, float> f32s[] = {{d + "rms_norm_eps", 1e-6f},       {d + "rope_theta", 1e6f},
                                                {m + "audio_tokens_per_second", 12.5f}, {"stt.frontend.dither", 0.0f},
                                                {"stt.frontend.pre_emphasis", 0.0f}, {"stt.frontend.f_min", 0.0f},
                                                {"stt.frontend.f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  const std::vector<int32_t> prefix = {kImStart, kUser, kNewline, kAudioStart};
  const std::vector<int32_t> suffix = {kAudioEnd, kImEnd, kNewline, kImStart, kAssistant, kNewline};
  const std::vector<int32_t> digits = {kDigit0,     kDigit0 + 1, kDigit0 + 2, kDigit0 + 3, kDigit0 + 4,
                                       kDigit0 + 5, kDigit0 + 6, kDigit0 + 7, kDigit0 + 8, kDigit0 + 9};
  for (const auto& [k, v] : {std::pair{m + "prompt_prefix_tokens", &prefix}, std::pair{m + "prompt_suffix_tokens", &suffix},
                             std::pair{m + "digit_tokens", &digits}}) {
    gguf_set_arr_data(g, k.c_str(), GGUF_TYPE_INT32, v->data(), v->size());
  }
  std::vector<std::string> pieces = {"<|im_start|>",    "<|im_end|>", "\xC4\x8A", "<|audio_pad|>",
                                     "<|audio_start|>", "<|audio_end|>", "user",  "assistant"};
  for (char c = '0'; c <= '9'; ++c) pieces.emplace_back(1, c);
  for (int i = static_cast<int>(pieces.size()); i < kVocab; ++i) pieces.push_back("p" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  const ggml_type w = GGML_TYPE_F16, v = GGML_TYPE_F32;
  file.add_tensor("enc.conv.0.weight", {3, kMels, kD}, w, 1.0f / std::sqrt(3.0f * kMels));
  file.add_tensor("enc.conv.0.bias", {kD}, v, 0.1f);
  file.add_tensor("enc.conv.1.weight", {3, kD, kD}, w, 1.0f / std::sqrt(3.0f * kD));
  file.add_tensor("enc.conv.1.bias", {kD}, v, 0.1f);
  file.add_tensor("enc.pos_emb.weight", {kD, kPositions}, v, 0.3f);
  engine_bench::add_encoder_blocks(file, kEncLayers, kD, kEncFf, false);
  engine_bench::add_layer_norm(file, "enc.final_norm", kD);
  engine_bench::add_linear(file, "adaptor.fc1", kD * kMerge, kH, true);
  engine_bench::add_linear(file, "adaptor.fc2", kH, kH, true);
  engine_bench::add_layer_norm(file, "adaptor.norm_out", kH);
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, w, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

int windows(int seconds) { return (seconds + 29) / 30; }
int64_t audio_tokens(int seconds) { return int64_t{seconds} * 16000 / (2 * 160 * kMerge); }

// The prompt: prefix, the audio tokens with one marker a second (its decimal digits), suffix.
double prompt_tokens(int seconds) {
  double digits = 0;
  for (int s = 1; s <= seconds; ++s) digits += static_cast<double>(std::to_string(s).size());
  return 4.0 + static_cast<double>(audio_tokens(seconds)) + digits + 6.0;
}

// Multiply-adds of the encoder, two operations each: the two convolutions and the blocks over
// every window's 3000 frames (1500 positions), and the adaptor over the audio tokens.
double encoder_flops(int seconds) {
  const double W = windows(seconds), T = kPositions, D = kD, A = static_cast<double>(audio_tokens(seconds));
  const double stem = 2.0 * 3 * kMels * D * (2.0 * T) + 2.0 * 3 * D * D * T;
  const double block = 8.0 * T * D * D + 4.0 * T * D * kEncFf + 4.0 * T * T * D;
  return W * (stem + kEncLayers * block) + 2.0 * A * (D * kMerge) * kH + 2.0 * A * kH * kH;
}

double step_flops(double n_kv) { return engine_bench::step_flops(kDecoder, kVocab, n_kv); }

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("moss-large-random-f16.gguf", &write_model);
  return m.get();
}

// One window's block products, and one token's products as a step makes them.
void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  engine_bench::count_decoder_runs(
      state, model(), seconds, threads, kTokens, encoder_flops(seconds),
      step_flops(prompt_tokens(seconds) + kTokens / 2.0),
      engine_bench::kept_reference(GGML_TYPE_F16, {{kD, kD}, {kD, kEncFf}, {kEncFf, kD}}, kPositions),
      engine_bench::kept_reference(GGML_TYPE_F16, engine_bench::step_weight_shapes(kDecoder, kVocab), 1));
}

BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<30, 300>)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
