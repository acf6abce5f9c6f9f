// Canary-Qwen offline runs on a random F16 file of the published 2.5B size: the FastConformer
// encoder of Canary 1B flash (32 layers of width 1024, 8 heads, feed-forward 4096, kernel 9, 256 stem
// channels, 128 mel bins, biases and batch norm), a linear projection to 2048, and the Qwen3-1.7B
// decoder (28 layers of width 2048, 16 query heads and 8 key/value heads of 128, feed-forward 6144,
// a tied vocabulary of 151 936), for 5 and 30 s of audio on 1, 2, 4 and 8 threads.
//
// Random weights never end the transcript, so every run decodes kTokens tokens: the abort callback,
// which the run asks at its start and before each decoder step, ends it there, and the times at
// which it is asked split the run into the encoder pass (with the projection), the prefill and the
// steps. Counters: audio seconds per wall second (x_realtime), frontend_ms, encoder_ms, prefill_ms,
// ms_per_token, prompt_tokens, and the encoder's and the decoder's GFLOP/s against ggml's F16 matrix
// products on their own weight shapes measured right before and after each run (encoder_of_mulmat,
// decoder_of_mulmat). The file (about 5.2 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/canary/model_file.h"
#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "blocks/conformer.h"
#include "canary_qwen/model.h"
#include "transcribe.h"

namespace {

namespace cb = canary_bench;

constexpr int kDecLayers = 28, kH = 2048, kHeads = 16, kKvHeads = 8, kHd = 128, kFf = 6144, kVocab = 151936;
constexpr engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, true};
constexpr int kTokens = 32;

// The pieces the prompt and the chat template name, from kFirstNamedPiece on; the end of a turn
// ends the transcript.
const std::vector<std::string> kSpecials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"};
constexpr int32_t kEos = engine_bench::kFirstNamedPiece + 2, kLocator = engine_bench::kFirstNamedPiece + 3;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{6} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "canary_qwen");
  const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.", f = "stt.frontend.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_layers", cb::kLayers}, {e + "d_model", cb::kD}, {e + "n_heads", cb::kH}, {e + "d_ff", cb::kFf},
      {e + "conv_kernel", cb::kK}, {e + "subsampling_factor", 8}, {e + "subsampling_channels", cb::kC},
      {e + "pos_emb_max_len", 5000}, {"stt.canary_qwen.perception.output_dim", kH}, {d + "n_layers", kDecLayers},
      {d + "hidden_size", kH}, {d + "intermediate_size", kFf}, {d + "n_heads", kHeads}, {d + "n_kv_heads", kKvHeads},
      {d + "head_dim", kHd}, {d + "max_position_embeddings", 40960}, {d + "vocab_size", kVocab},
      {f + "sample_rate", 16000}, {f + "num_mels", 128}, {f + "n_fft", 512}, {f + "win_length", 400},
      {f + "hop_length", 160}, {"tokenizer.ggml.eos_token_id", kEos}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", kLocator);
  const std::pair<std::string, float> f32s[] = {{d + "rms_norm_eps", 1e-6f}, {d + "rope_theta", 1e6f},
                                                {f + "pre_emphasis", 0.97f}, {f + "f_min", 0.0f},
                                                {f + "f_max", 8000.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  gguf_set_val_bool(g, (d + "tie_word_embeddings").c_str(), true);
  gguf_set_val_str(g, (f + "pad_mode").c_str(), "constant");
  gguf_set_val_str(g, (f + "normalize").c_str(), "per_feature");
  engine_bench::set_byte_level_vocabulary(g, kSpecials, {"user", "assistant", "Transcribe", " the", " following"},
                                          kVocab);

  canary_bench::add_encoder(file, GGML_TYPE_F16);
  engine_bench::add_linear(file, "enc.proj", cb::kD, kH, true);
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, GGML_TYPE_F16, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder);
  file.write(path);
}

// Encoder frames of `seconds` of audio: mel frames of the 10 ms hop, then the 8x stem.
int64_t audio_rows(int seconds) { return transcribe::stem_length(static_cast<int64_t>(seconds) * 100 + 1, false); }

// Multiply-adds of the encoder as Canary's, and the projection.
double encoder_flops(int seconds) {
  const int64_t t = audio_rows(seconds);
  return cb::encoder_flops(t) + 2.0 * static_cast<double>(t) * cb::kD * kH;
}

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("canary-qwen-2.5b-random-f16.gguf", &write_model);
  return m.get();
}

// The encoder's weight products on its frames, [D x D], [D x 4D], [4D x D] and [D x 2D], and one
// token's products as a step makes them.
void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const auto* m = static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(model());
  const double prompt =
      static_cast<double>(m->prompt_prefix.size() + m->prompt_suffix.size()) + static_cast<double>(audio_rows(seconds));
  engine_bench::count_decoder_runs(
      state, model(), seconds, threads, kTokens, encoder_flops(seconds),
      engine_bench::step_flops(kDecoder, kVocab, prompt + kTokens / 2.0),
      engine_bench::kept_reference(GGML_TYPE_F16,
                                   {{cb::kD, cb::kD}, {cb::kD, cb::kFf}, {cb::kFf, cb::kD}, {cb::kD, 2 * cb::kD}},
                                   audio_rows(seconds)),
      engine_bench::kept_reference(GGML_TYPE_F16, engine_bench::step_weight_shapes(kDecoder, kVocab), 1));
  state.counters["prompt_tokens"] = prompt;
}

BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<5, 30>)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
