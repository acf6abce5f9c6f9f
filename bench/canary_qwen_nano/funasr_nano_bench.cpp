// Fun-ASR-Nano offline runs on a random F16 file of the published size: the SANM encoder of
// SenseVoice Small (80 mels stacked by 7 every 6 frames, 50 + 20 layers of width 512, 4 heads,
// feed-forward 2048, FSMN kernel 11), the transformer adaptor (512 -> 2048 -> 1024, 2 blocks of
// width 1024 with 8 heads of 128 and feed-forward 256) and the Qwen3-0.6B decoder (28 layers of
// width 1024, 16 query heads and 8 key/value heads of 128, feed-forward 3072, a tied vocabulary of
// 151 936), for 5 and 30 s of audio on 1, 2, 4 and 8 threads.
//
// Random weights never end the transcript, so every run decodes kTokens tokens: the abort callback,
// which the run asks at its start and before each decoder step, ends it there, and the times at
// which it is asked split the run into the encoder pass, the prefill (with the adaptor, which the
// run does not time on its own) and the steps. Counters: audio seconds per wall second
// (x_realtime), frontend_ms, encoder_ms, prefill_ms, ms_per_token, prompt_tokens, and the
// encoder's and the decoder's GFLOP/s against ggml's F16 matrix products on their own weight
// shapes measured right before and after each run (encoder_of_mulmat, decoder_of_mulmat). The
// file (about 1.9 GB) is written once into $TMPDIR.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/decoder_run_timing.h"
#include "bench/engine_run_counters.h"
#include "bench/parakeet_model_file.h"
#include "bench/sensevoice/model_file.h"
#include "funasr_nano/model.h"
#include "transcribe.h"

namespace {

namespace sv = sensevoice_bench;

constexpr int kPreFfn = 2048, kAdaptorBlocks = 2, kAdaptorHeads = 8, kAdaptorFf = 256;
constexpr int kDecLayers = 28, kH = 1024, kHeads = 16, kKvHeads = 8, kHd = 128, kFf = 3072, kVocab = 151936;
constexpr engine_bench::DecoderGeometry kDecoder{kDecLayers, kH, kHeads, kKvHeads, kHd, kFf, true};
constexpr int kTokens = 32;

// The chat markers from kFirstNamedPiece on; the end of a turn ends the transcript.
const std::vector<std::string> kSpecials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
constexpr int32_t kEos = engine_bench::kFirstNamedPiece + 2;

void write_model(const std::filesystem::path& path) {
  parakeet_model_file::Writer file(size_t{3} << 30);
  gguf_context* g = file.gguf();
  gguf_set_val_str(g, "general.architecture", "funasr_nano");
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                    f = "stt.frontend.";
  const std::pair<std::string, uint32_t> u32s[] = {
      {e + "n_blocks", sv::kBlocks}, {e + "tp_blocks", sv::kTpBlocks}, {e + "d_model", sv::kD},
      {e + "d_input", sv::kIn}, {e + "n_heads", sv::kH}, {e + "d_ff", sv::kFf}, {e + "kernel_size", sv::kK},
      {e + "sanm_shift", 0}, {a + "n_blocks", kAdaptorBlocks}, {a + "encoder_dim", sv::kD}, {a + "llm_dim", kH},
      {a + "pre_ffn_dim", kPreFfn}, {a + "block_ffn_dim", kAdaptorFf}, {a + "n_heads", kAdaptorHeads},
      {a + "d_head", kH / kAdaptorHeads}, {a + "downsample_rate", 1}, {d + "n_layers", kDecLayers},
      {d + "hidden_size", kH}, {d + "intermediate_size", kFf}, {d + "n_heads", kHeads}, {d + "n_kv_heads", kKvHeads},
      {d + "head_dim", kHd}, {d + "vocab_size", kVocab}, {d + "max_position_embeddings", 40960},
      {f + "num_mels", sv::kMels}, {f + "sample_rate", 16000}, {f + "n_fft", 512}, {f + "win_length", 400},
      {f + "hop_length", 160}, {f + "lfr_m", sv::kLfrM}, {f + "lfr_n", sv::kLfrN},
      {"tokenizer.ggml.eos_token_id", kEos}};
  for (const auto& [k, v] : u32s) gguf_set_val_u32(g, k.c_str(), v);
  const std::pair<std::string, const char*> strs[] = {
      {e + "attention_type", "sanm"}, {a + "activation", "relu"}, {d + "activation", "silu"},
      {f + "type", "kaldi_fbank_lfr"}, {f + "window", "hamming"}, {f + "normalize", "none"},
      {f + "fbank_style", "kaldi_htk"}};
  for (const auto& [k, v] : strs) gguf_set_val_str(g, k.c_str(), v);
  const std::pair<std::string, float> f32s[] = {{a + "layer_norm_eps", 1e-5f}, {d + "rms_norm_eps", 1e-6f},
                                                {d + "rope_theta", 1e6f}, {f + "dither", 0.0f}};
  for (const auto& [k, v] : f32s) gguf_set_val_f32(g, k.c_str(), v);
  const std::pair<std::string, bool> bools[] = {{e + "normalize_before", true}, {a + "use_low_frame_rate", true},
                                                {d + "tie_word_embeddings", true}, {f + "upscale_samples", true},
                                                {f + "snip_edges", true}, {f + "apply_cmvn", false}};
  for (const auto& [k, v] : bools) gguf_set_val_bool(g, k.c_str(), v);
  // The prompt's words, so that it is about as long as the real vocabulary makes it.
  engine_bench::set_byte_level_vocabulary(
      g, kSpecials,
      {"system", "user", "assistant", "You", " are", " a", " helpful", " assistant", "\xE8\xAF\xAD\xE9\x9F\xB3",
       "\xE8\xBD\xAC\xE5\x86\x99", "\xEF\xBC\x8C", "\xE4\xB8\x8D", "\xE8\xBF\x9B\xE8\xA1\x8C",
       "\xE6\x96\x87\xE6\x9C\xAC", "\xE8\xA7\x84\xE6\x95\xB4", "\xEF\xBC\x9A"},
      kVocab);

  sv::add_encoder(file, GGML_TYPE_F16);
  engine_bench::add_linear(file, "adaptor.linear1", sv::kD, kPreFfn, true);
  engine_bench::add_linear(file, "adaptor.linear2", kPreFfn, kH, true);
  for (int i = 0; i < kAdaptorBlocks; ++i) {
    const std::string b = "adaptor.blocks." + std::to_string(i) + ".";
    engine_bench::add_layer_norm(file, b + "norm_attn", kH);
    for (const char* n : {"q", "k", "v", "out"}) engine_bench::add_linear(file, b + "attn." + n, kH, kH, true);
    engine_bench::add_layer_norm(file, b + "norm_ffn", kH);
    engine_bench::add_linear(file, b + "ffn.fc1", kH, kAdaptorFf, true);
    engine_bench::add_linear(file, b + "ffn.fc2", kAdaptorFf, kH, true);
  }
  file.add_tensor("dec.token_embd.weight", {kH, kVocab}, GGML_TYPE_F16, 0.05f);
  engine_bench::add_decoder_layers(file, kDecoder, "dec.layers");
  file.write(path);
}

// Audio tokens of `seconds`: one for every 8 low-frame-rate rows.
int64_t audio_tokens(int seconds) { return (sv::lfr_rows(seconds) - 1) / 8 + 1; }

transcribe_model* model() {
  static const auto m = engine_bench::load_random_model("fun-asr-nano-random-f16.gguf", &write_model);
  return m.get();
}

// Prompt ids of `seconds` of audio as the run builds them: no language, text normalisation off.
size_t prompt_tokens(int seconds) {
  const auto* m = static_cast<const transcribe::funasr_nano::FunAsrNanoModel*>(model());
  std::vector<int32_t> ids;
  int prefix = 0;
  transcribe::funasr_nano::build_prompt_tokens(m->vocab, m->chat.im_start, m->chat.im_end, nullptr, false,
                                               static_cast<int>(audio_tokens(seconds)), ids, prefix);
  return ids.size();
}

// One encoder layer's weight products on the low-frame-rate rows, [512 x 1536], [512 x 512],
// [512 x 2048] and [2048 x 512], and one token's products as a step makes them.
void BM_Run(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const double prompt = static_cast<double>(prompt_tokens(seconds));
  engine_bench::count_decoder_runs(
      state, model(), seconds, threads, kTokens, sv::encoder_flops(sv::lfr_rows(seconds)),
      engine_bench::step_flops(kDecoder, kVocab, prompt + kTokens / 2.0),
      engine_bench::kept_reference(GGML_TYPE_F16,
                                   {{sv::kD, 3 * sv::kD}, {sv::kD, sv::kD}, {sv::kD, sv::kFf}, {sv::kFf, sv::kD}},
                                   sv::lfr_rows(seconds)),
      engine_bench::kept_reference(GGML_TYPE_F16, engine_bench::step_weight_shapes(kDecoder, kVocab), 1));
  state.counters["prompt_tokens"] = prompt;
}

BENCHMARK(BM_Run)->Apply(engine_bench::lengths_by_threads<5, 30>)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
