// Granite Speech offline runs on a random F16 file of the published 2B size (bench/granite/
// model_file.h: the 16-block conformer of width 1024 and the 40-layer decoder of width 2048) with
// its two-layer Q-Former of width 1024 (16 heads, feed-forward 4096) over windows of 15 frames that
// give 3 audio rows each, for 5 and 30 s of audio on 1, 2, 4 and 8 threads, in the chat prompt of
// the default instruction.
//
// Random weights never pick the end of text, so every run is cut at kTokens generated tokens: the
// abort callback, which the run asks before each decoder step, ends it there, and the times at
// which it is asked split the run into the prefill (the Q-Former, the prompt and the decoder over
// it, timed from the call less the front end and the encoder) and the steps. Counters: audio
// seconds per wall second (x_realtime), frontend_ms, encoder_ms (the conformer graph), prefill_ms,
// ms_per_token, and the encoder's and the decoder's GFLOP/s against ggml's F16 matrix products on
// their own weight shapes measured first in the same run (encoder_of_mulmat, decoder_of_mulmat).
// The file (about 5.9 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/granite/model_file.h"
#include "bench/parakeet_model_file.h"
#include "transcribe.h"

namespace {

using namespace granite_model_file;

constexpr int kPrjLayers = 2, kPrjHidden = 1024, kPrjHeads = 16, kPrjInter = 4096;
constexpr int kTokens = 32;
// The chat prompt's text pieces: one token a character, the special pieces one each.
constexpr int kPromptText = 171;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{7} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "granite_speech");
  set_conformer_keys(g, "stt.granite.encoder.");
  const std::string p = "stt.granite.projector.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {p + "n_layers", kPrjLayers}, {p + "hidden", kPrjHidden}, {p + "intermediate", kPrjInter},
      {p + "n_heads", kPrjHeads}, {p + "encoder_hidden_size", kE}, {p + "cross_attn_frequency", 1},
      {p + "max_pos_emb", 2048}, {"stt.granite.audio_token_id", kAudio}, {"stt.granite.downsample_rate", kDownsample},
      {"stt.granite.window_size", kWindow}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  gguf_set_val_str(g, (p + "hidden_act").c_str(), "gelu");
  gguf_set_val_str(g, (p + "position_embedding_type").c_str(), "absolute");
  gguf_set_val_f32(g, (p + "layer_norm_eps").c_str(), 1e-12f);
  set_decoder_keys(g, "stt.granite.decoder.", "hidden_size", "intermediate_size");
  set_frontend_and_vocabulary(g);
  gguf_set_val_str(g, "tokenizer.chat_template",
                   "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}{% endfor %}");

  engine_bench::add_linear(file, "enc.input_linear", kInput, kE, true);
  engine_bench::add_linear(file, "enc.ctc_proj", kE, kCtcClasses, true);
  engine_bench::add_linear(file, "enc.ctc_bypass", kCtcClasses, kE, true);
  add_conformer_blocks(file, '.');
  file.add_tensor("proj.query", {kPrjHidden, kQueries, 1}, GGML_TYPE_F16, 1.0f);
  engine_bench::add_linear(file, "proj.linear", kPrjHidden, kH, true);
  engine_bench::add_layer_norm(file, "proj.qformer.final_norm", kPrjHidden);
  for (int l = 0; l < kPrjLayers; ++l) {
    const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
    for (const char* attn : {"self_attn", "cross_attn"}) {
      for (const char* lin : {"q", "k", "v", "out"}) {
        const bool from_encoder = attn[0] == 'c' && (lin[0] == 'k' || lin[0] == 'v');
        engine_bench::add_linear(file, b + attn + "." + lin, from_encoder ? kE : kPrjHidden, kPrjHidden, true);
      }
      engine_bench::add_layer_norm(file, b + "norm_" + attn, kPrjHidden);
    }
    engine_bench::add_linear(file, b + "ffn.up", kPrjHidden, kPrjInter, true);
    engine_bench::add_linear(file, b + "ffn.down", kPrjInter, kPrjHidden, true);
    engine_bench::add_layer_norm(file, b + "norm_ffn", kPrjHidden);
  }
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, GGML_TYPE_F16, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

int64_t audio_rows(int seconds) { return (frames(seconds) + kWindow - 1) / kWindow * kQueries; }

// Multiply-adds of one decoder step over n_kv visible positions and the tied head.
double step_flops(double n_kv) { return decoder_layers_flops(1, n_kv) + 2.0 * kH * kVocab; }

std::map<std::pair<int, int>, double>& encoder_mulmat() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}
std::map<int, double>& decoder_mulmat() {
  static std::map<int, double> m;
  return m;
}

// The conformer's products over the stacked frames.
void BM_EncoderMatMul(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  encoder_mulmat()[{seconds, threads}] =
      engine_bench::weight_products_gflops(state, GGML_TYPE_F16, conformer_shapes(), frames(seconds), threads);
}

// One token's products, as a step makes them.
void BM_DecoderMatMul(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  decoder_mulmat()[threads] =
      engine_bench::weight_products_gflops(state, GGML_TYPE_F16, decoder_shapes(true), 1, threads);
}

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("granite-speech-2b-random-f16.gguf", &write_model);
  return m.get();
}

void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const auto times = engine_bench::time_decoder_runs(state, model(), seconds, threads, kTokens, 0);
  if (!times) return;
  const double prompt = kPromptText + static_cast<double>(audio_rows(seconds));
  engine_bench::set_decoder_run_counters(state, *times, conformer_flops(frames(seconds)),
                                         step_flops(prompt + kTokens / 2.0),
                                         engine_bench::measured(encoder_mulmat(), std::pair{seconds, threads}),
                                         engine_bench::measured(decoder_mulmat(), threads));
}

BENCHMARK(BM_EncoderMatMul)->Apply(engine_bench::lengths_by_threads<5, 30>);
BENCHMARK(BM_DecoderMatMul)->Apply(engine_bench::thread_counts);
BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<5, 30>)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
