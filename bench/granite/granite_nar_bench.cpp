// Granite Speech NAR offline runs on a random F16 file: the conformer and the decoder of the 2B
// model (bench/granite/model_file.h), a character CTC of 256 classes at the middle block and a BPE
// CTC over the decoder's vocabulary and a blank at the top, pooled over windows of 4 frames, and a
// two-layer block projector of width 1024 (16 heads, feed-forward 4096) over the last block in
// blocks of 15 frames that give 3 audio rows each, for 5 and 30 s of audio on 1, 2, 4 and 8 threads.
//
// A run is one pass of the decoder over the audio rows and the slot-expanded first tokens, timed as
// it is. Counters: audio seconds per wall second (x_realtime), frontend_ms, encoder_ms (the
// conformer with its CTC heads), decoder_ms (the pooling, the projector and the decoder pass),
// load_ms, peak_rss_mb, text_positions (the first tokens with their slots), and the encoder's and
// the decoder's GFLOP/s against ggml's F16 matrix products on their own weight shapes over their
// own rows, measured first in the same run (encoder_of_mulmat, decoder_of_mulmat). The file (about
// 6.0 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/granite/model_file.h"
#include "bench/parakeet_model_file.h"
#include "granite_nar/graphs.h"
#include "granite_nar/model.h"
#include "transcribe.h"

namespace {

using namespace granite_model_file;

constexpr int kBpe = kVocab + 1, kPoolWindow = 4;
constexpr int kPrjLayers = 2, kPrjHidden = 1024, kPrjHeads = 16, kMlpRatio = 4;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{7} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "granite_speech_nar");
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", d = "stt.granite_nar.text.";
  set_conformer_keys(g, e);
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "bpe_output_dim", kBpe}, {e + "bpe_pool_window", kPoolWindow}, {e + "bpe_blank_id", 0},
      {e + "self_cond_layer", kEncLayers / 2}, {p + "n_layers", kPrjLayers}, {p + "hidden", kPrjHidden},
      {p + "mlp_ratio", kMlpRatio}, {p + "n_heads", kPrjHeads}, {p + "encoder_dim", kE},
      {p + "num_encoder_layers", 1}, {p + "block_size", kWindow}, {p + "downsample_rate", kDownsample},
      {p + "llm_dim", kH}, {d + "bos_id", kEndOfText}, {d + "eos_id", kEndOfText}, {d + "pad_id", kPad}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  gguf_set_val_f32(g, (p + "layernorm_eps").c_str(), 1e-6f);
  set_decoder_keys(g, d, "hidden", "intermediate");
  set_frontend_and_vocabulary(g);

  engine_bench::add_linear(file, "enc.input_linear", kInput, kE, true);
  engine_bench::add_linear(file, "enc.ctc_proj", kE, kCtcClasses, true);
  engine_bench::add_linear(file, "enc.ctc_bypass", kCtcClasses, kE, true);
  engine_bench::add_linear(file, "enc.ctc_bpe", kE, kBpe, true);
  add_conformer_blocks(file, '_');
  engine_bench::add_layer_norm(file, "prj.layer_norms.0", kE);
  engine_bench::add_linear(file, "prj.layer_projector", kE, kPrjHidden, true);
  engine_bench::add_layer_norm(file, "prj.out_norm", kPrjHidden);
  engine_bench::add_linear(file, "prj.out_linear", kPrjHidden, kH, true);
  file.add_tensor("prj.query", {kPrjHidden, kQueries, 1}, GGML_TYPE_F16, 1.0f);
  file.add_tensor("prj.window_positions", {kPrjHidden, kWindow, 1}, GGML_TYPE_F16, 0.5f);
  for (int l = 0; l < kPrjLayers; ++l) {
    const std::string b = "prj.blocks." + std::to_string(l) + ".";
    engine_bench::add_layer_norm(file, b + "norm_attn", kPrjHidden);
    engine_bench::add_layer_norm(file, b + "norm_ffn", kPrjHidden);
    for (const char* lin : {"q", "k", "v", "o"}) {
      engine_bench::add_linear(file, b + "cross_attn_" + lin, kPrjHidden, kPrjHidden, true);
    }
    engine_bench::add_linear(file, b + "ffn_fc1", kPrjHidden, kPrjHidden * kMlpRatio, true);
    engine_bench::add_linear(file, b + "ffn_fc2", kPrjHidden * kMlpRatio, kPrjHidden, true);
  }
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, GGML_TYPE_F16, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

std::filesystem::path model_path() { return parakeet_model_file::temp_path("granite-speech-nar-random-f16.gguf"); }

// The conformer with both CTC heads.
double encoder_flops(int64_t T) { return conformer_flops(T) + 2.0 * static_cast<double>(T) * kE * kBpe; }

// The projector over T frames and the decoder pass over A audio rows and Nt text positions, whose
// logits the tied head gives.
double decoder_flops(int64_t T, int64_t A, int64_t Nt) {
  const double blocks = std::ceil(static_cast<double>(T) / kWindow), Hp = kPrjHidden;
  const double queries = blocks * kQueries, keys = blocks * kWindow;
  const double layer = queries * (4.0 * Hp * Hp + 4.0 * Hp * Hp * kMlpRatio + 4.0 * kWindow * Hp) + keys * 4.0 * Hp * Hp;
  const double projector = 2.0 * static_cast<double>(T) * kE * Hp + kPrjLayers * layer + queries * 2.0 * Hp * kH;
  const double n = static_cast<double>(A + Nt);
  return projector + decoder_layers_flops(n, n) + 2.0 * static_cast<double>(Nt) * kH * kVocab;
}

// The text positions of the session's last run: its first tokens, pooled from the BPE CTC by the
// character CTC's non-blank probability, with their slots.
int64_t text_positions(const transcribe::granite_nar::GraniteNarSession& s) {
  std::vector<float> importance(static_cast<size_t>(s.T));
  for (size_t t = 0; t < importance.size(); ++t) {
    const float* row = s.ctc_logits.data() + t * kCtcClasses;
    const float top = *std::max_element(row, row + kCtcClasses);
    double sum = 0;
    for (int c = 0; c < kCtcClasses; ++c) sum += std::exp(static_cast<double>(row[c] - top));
    importance[t] = 1.0f - static_cast<float>(std::exp(static_cast<double>(row[0] - top)) / sum);
  }
  std::vector<int32_t> first, slots;
  transcribe::granite_nar::pool_bpe_ctc(importance, s.bpe_logits.data(), kBpe, s.T, kPoolWindow, 0, first);
  transcribe::granite_nar::expand_with_slots(first, kEndOfText, slots);
  return static_cast<int64_t>(slots.size());
}

// The audio rows of `seconds` of audio.
int64_t audio_rows(int seconds) {
  return std::min((frames(seconds) + kWindow - 1) / kWindow * kQueries, frames(seconds) / kDownsample);
}

std::map<std::pair<int, int>, double>& encoder_mulmat() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}
std::map<std::pair<int, int>, double>& decoder_mulmat() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  auto shapes = conformer_shapes();
  shapes.push_back({kE, kBpe});
  encoder_mulmat()[{seconds, threads}] =
      engine_bench::weight_products_gflops(state, GGML_TYPE_F16, shapes, frames(seconds), threads);
}

// The decoder layer's products over the audio rows and about two text positions a pooling window.
void BM_DecoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const int64_t rows = audio_rows(seconds) + 2 * (frames(seconds) + kPoolWindow - 1) / kPoolWindow + 1;
  decoder_mulmat()[{seconds, threads}] =
      engine_bench::weight_products_gflops(state, GGML_TYPE_F16, decoder_shapes(false), rows, threads);
}

void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const auto path = model_path();
  if (!parakeet_model_file::ensure_written(path, [&] { write_model(path); })) {
    state.SkipWithError("model not written");
    return;
  }
  engine_bench::NoiseRun loaded(path, seconds, threads);
  if (!loaded.ok() || !loaded.run()) {  // warm-up: first touch of the weights and the compute buffers
    state.SkipWithError("load or run failed");
    return;
  }
  const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(loaded.session());
  const int64_t T = s.T, A = s.n_audio, Nt = text_positions(s);
  engine_bench::count_runs(state, loaded, seconds, encoder_flops(T),
                           engine_bench::measured(encoder_mulmat(), std::pair{seconds, threads}));
  if (state.error_occurred()) return;
  const double decoder_gflops = decoder_flops(T, A, Nt) / (state.counters["decoder_ms"] / 1000.0) / 1e9;
  state.counters["text_positions"] = static_cast<double>(Nt);
  state.counters["decoder_gflops"] = decoder_gflops;
  if (const auto mulmat = engine_bench::measured(decoder_mulmat(), std::pair{seconds, threads})) {
    state.counters["decoder_of_mulmat"] = decoder_gflops / *mulmat;
  }
}

BENCHMARK(BM_EncoderMatMul)->Apply(engine_bench::lengths_by_threads<5, 30>);
BENCHMARK(BM_DecoderMatMul)->Apply(engine_bench::lengths_by_threads<5, 30>);
BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<5, 30>)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
