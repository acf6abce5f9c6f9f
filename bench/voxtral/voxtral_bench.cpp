// Voxtral offline runs on a random F16 file of the published Mini 3B size: a Whisper-large-v3-style
// encoder (32 blocks of width 1280, 20 heads, feed-forward 5120, 128 mel bins, 30 s windows of 1500
// positions), a projector that stacks four encoder frames, and a decoder of 30 layers of width 3072
// with 32 query heads and 8 key/value heads of 128, feed-forward 8192 and an untied vocabulary of
// 131 072, for 30 s and 2 min of audio on 1, 2, 4 and 8 threads.
//
// Every run decodes kTokens tokens: the abort callback, which the run asks at its start, before each
// encoder window and before each decoder step, ends it there, and the times at which it is asked
// split the run into the encoder windows, the prefill and the steps. Counters: audio seconds per wall second
// (x_realtime), frontend_ms, encoder_ms (the windows and the projector), ms_per_window, prefill_ms,
// ms_per_token, and the encoder's and the decoder's GFLOP/s against ggml's F16 matrix products on
// their own weight shapes measured first in the same run (encoder_of_mulmat, decoder_of_mulmat).
// The file (about 9.3 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "transcribe.h"

namespace {

constexpr int kEncLayers = 32, kD = 1280, kEncHeads = 20, kEncFf = 5120, kMels = 128, kPositions = 1500;
constexpr int kDownsample = 4, kTokensPerWindow = kPositions / kDownsample;
constexpr int kDecLayers = 30, kH = 3072, kHeads = 32, kKvHeads = 8, kHd = 128, kFf = 8192, kVocab = 131072;
constexpr engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, false};
constexpr int kTokens = 32;

// Ids of the control pieces at the front of the vocabulary.
constexpr int32_t kBos = 1, kEos = 2, kAudio = 7;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{10} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "voxtral");
  const std::string e = "stt.voxtral.encoder.", d = "stt.voxtral.decoder.", f = "stt.frontend.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", kEncLayers}, {e + "d_model", kD}, {e + "n_heads", kEncHeads}, {e + "head_dim", kD / kEncHeads},
      {e + "ffn_dim", kEncFf}, {e + "num_mel_bins", kMels}, {e + "max_source_positions", kPositions},
      {"stt.voxtral.projector.downsample_factor", kDownsample}, {"stt.voxtral.projector.input_dim", kD * kDownsample},
      {d + "n_layers", kDecLayers}, {d + "hidden_size", kH}, {d + "intermediate_size", kFf}, {d + "n_heads", kHeads},
      {d + "n_kv_heads", kKvHeads}, {d + "head_dim", kHd}, {d + "max_position_embeddings", 32768},
      {d + "vocab_size", kVocab}, {"stt.voxtral.audio_token_id", kAudio}, {f + "num_mels", kMels},
      {f + "sample_rate", 16000}, {f + "n_fft", 400}, {f + "win_length", 400}, {f + "hop_length", 160},
      {f + "n_samples", 2 * kPositions * 160}, {f + "nb_max_frames", 2 * kPositions},
      {"tokenizer.ggml.bos_token_id", kBos}, {"tokenizer.ggml.eos_token_id", kEos}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  const std::pair<std::string, const char*> strs[] = {
      {e + "activation", "gelu"},      {"stt.voxtral.projector.hidden_act", "gelu"}, {d + "hidden_act", "silu"},
      {f + "type", "mel"},             {f + "window", "hann_periodic"},                {f + "normalize", "global"},
      {"tokenizer.ggml.model", "gpt2"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k.c_str(), v);
  const std::pair<std::string, float> f32s[] = {{d + "rms_norm_eps", 1e-5f},  {d + "rope_theta", 1e8f},
                                                {f + "dither", 0.0f},        {f + "pre_emphasis", 0.0f},
                                                {f + "f_min", 0.0f},         {f + "f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  gguf_set_val_bool(g, (d + "tie_word_embeddings").c_str(), false);
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]",
                                     "[AUDIO]"};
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
  engine_bench::add_layer_norm(file, "enc.ln_post", kD);
  engine_bench::add_encoder_blocks(file, kEncLayers, kD, kEncFf, false);
  engine_bench::add_linear(file, "proj.linear_1", kD * kDownsample, kH, false);
  engine_bench::add_linear(file, "proj.linear_2", kH, kH, false);
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, w, 0.05f);
  engine_bench::add_linear(file, "dec.output", kH, kVocab, false);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

int windows(int seconds) { return (seconds + 29) / 30; }
int64_t audio_tokens(int seconds) { return int64_t{windows(seconds)} * kTokensPerWindow; }

// The transcription prompt without a language: <s> [INST] [BEGIN_AUDIO], the audio tokens,
// [/INST] [TRANSCRIBE].
double prompt_tokens(int seconds) { return 3.0 + static_cast<double>(audio_tokens(seconds)) + 2.0; }

// Multiply-adds of the encoder, two operations each: the two convolutions and the blocks over
// every window's 3000 frames (1500 positions), and the projector over the audio tokens.
double encoder_flops(int seconds) {
  const double W = windows(seconds), T = kPositions, D = kD, A = static_cast<double>(audio_tokens(seconds));
  const double stem = 2.0 * 3 * kMels * D * (2.0 * T) + 2.0 * 3 * D * D * T;
  const double block = 8.0 * T * D * D + 4.0 * T * D * kEncFf + 4.0 * T * T * D;
  return W * (stem + kEncLayers * block) + 2.0 * A * (D * kDownsample) * kH + 2.0 * A * kH * kH;
}

double step_flops(double n_kv) { return engine_bench::step_flops(kDecoder, kVocab, n_kv); }

std::map<int, double>& encoder_mulmat() {
  static std::map<int, double> m;
  return m;
}
std::map<int, double>& decoder_mulmat() {
  static std::map<int, double> m;
  return m;
}

// One window's block products.
void BM_EncoderMatMul(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  encoder_mulmat()[threads] = engine_bench::weight_products_gflops(
      state, GGML_TYPE_F16, {{kD, kD}, {kD, kEncFf}, {kEncFf, kD}}, kPositions, threads);
}

// One token's products, as a step makes them.
void BM_DecoderMatMul(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  decoder_mulmat()[threads] = engine_bench::weight_products_gflops(
      state, GGML_TYPE_F16, engine_bench::step_weight_shapes(kDecoder, kVocab), 1, threads);
}

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("voxtral-mini-random-f16.gguf", &write_model);
  return m.get();
}

void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const auto times = engine_bench::time_decoder_runs(state, model(), seconds, threads, kTokens, 1 + windows(seconds));
  if (!times) return;
  engine_bench::set_decoder_run_counters(state, *times, encoder_flops(seconds),
                                         step_flops(prompt_tokens(seconds) + kTokens / 2.0),
                                         engine_bench::measured(encoder_mulmat(), threads),
                                         engine_bench::measured(decoder_mulmat(), threads));
  state.counters["ms_per_window"] = times->encoder_ms / windows(seconds);
}

BENCHMARK(BM_EncoderMatMul)->Apply(engine_bench::thread_counts);
BENCHMARK(BM_DecoderMatMul)->Apply(engine_bench::thread_counts);
BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<30, 120>)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
