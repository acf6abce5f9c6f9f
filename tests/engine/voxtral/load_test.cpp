// Voxtral loading: every refusal with its message, what a loaded model declares (capabilities, the
// longest input, the control tokens, the front end, the packed gate/up weights) and the session's
// settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/engine/voxtral/voxtral_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral/model.h"

namespace engine_voxtral_load_test {
namespace {

using voxtral_test::config;
using voxtral_test::override;

// Each case changes the base configuration in one respect, and the models are all written before
// the first load. The loader must then refuse each file with the exact message of its row, so
// rewording a message in the loader means changing it here too.
TEST(VoxtralLoad, RefusalsNameTheirCause) {
  const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.",
                    f = "stt.frontend.";
  // The figures in the messages come from the base model. Its encoder width of 16 over 2 heads
  // gives a head width of 8, and 16 times a downsample factor of 4 gives the projector input of
  // 64. 18 positions fail because dividing by 4 leaves 2. A window of 5120 samples at a hop of 160
  // gives 32 frames.
  const struct {
    // Also names the model file, so two cases must not share a name.
    const char* name;
    // Override replaces one key with a given type and value, while config takes raw JSON members
    // that drop or rename entries, remove tensors or change their types. A string value carries
    // its own JSON quotes, hence the raw literals around "gelu".
    std::string config;
    // Types are matched strictly: a layer count of 2 stored as int32 is refused although the value
    // would fit. In the sample_window row the 32 frames come from the frames key, not from 5000 /
    // 160; the refusal is for 32 × 160 differing from 5000. The "8 vs 1" of the mixed gate and up
    // row are ggml's type numbers for Q8_0 and F16.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "voxtral: encoder hparams must be positive"},
      {"no_positions", override(e + "max_source_positions", "uint32", "0"), "voxtral: encoder hparams must be positive"},
      {"heads_split_width", override(e + "n_heads", "uint32", "3"),
       "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
      {"head_width", override(e + "head_dim", "uint32", "4"), "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
      {"no_head_width", override(e + "head_dim", "uint32", "0"), "voxtral: encoder head_dim (0) != d_model/n_heads (8)"},
      {"no_downsample", override(p + "downsample_factor", "uint32", "0"), "voxtral: projector hparams must be positive"},
      {"projector_width", override(p + "input_dim", "uint32", "32"),
       "voxtral: projector input_dim (32) != enc_d_model*downsample (64)"},
      {"ragged_positions", override(e + "max_source_positions", "uint32", "18"),
       "voxtral: max_source_positions (18) not divisible by downsample (4)"},
      {"no_inter", override(d + "intermediate_size", "uint32", "0"), "voxtral: decoder hparams must be positive"},
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"), "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu_decoder", override(d + "hidden_act", "string", R"("gelu")"),
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu_encoder", override(e + "activation", "string", R"("relu")"),
       "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
      {"silu_projector", override(p + "hidden_act", "string", R"("silu")"),
       "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
      {"mfcc", override(f + "type", "string", R"("mfcc")"), "voxtral: unsupported frontend type \"mfcc\""},
      // The sound behaviour where the definition is silent: layer counts that would size the layer
      // lists past any real model, an audio id outside the vocabulary, a window the encoder cannot
      // take whole.
      {"many_layers", override(d + "n_layers", "uint32", "5000"),
       "voxtral: encoder n_layers (2) and decoder n_layers (5000) must be at most 1024"},
      {"audio_id", override("stt.voxtral.audio_token_id", "uint32", "106"),
       "voxtral: stt.voxtral.audio_token_id=106 is outside the decoder vocabulary (0..105)"},
      {"short_window", override(f + "nb_max_frames", "uint32", "30"),
       "voxtral: a window of 5120 samples gives 30 mel frames of 160 samples; the encoder takes 32"},
      {"sample_window", override(f + "n_samples", "uint32", "5000"),
       "voxtral: a window of 5000 samples gives 32 mel frames of 160 samples; the encoder takes 32"},
      {"no_width", config(R"("drop_kv":["stt.voxtral.encoder.d_model"])"),
       "voxtral: required KV \"stt.voxtral.encoder.d_model\" missing or wrong type"},
      {"signed_layers", override(d + "n_layers", "int32", "2"),
       "voxtral: required KV \"stt.voxtral.decoder.n_layers\" missing or wrong type"},
      {"integer_theta", override(d + "rope_theta", "uint32", "10000"),
       "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
      {"no_audio_id", config(R"("drop_kv":["stt.voxtral.audio_token_id"])"),
       "voxtral: required KV \"stt.voxtral.audio_token_id\" missing or wrong type"},
      {"no_dither", config(R"("drop_kv":["stt.frontend.dither"])"),
       "voxtral: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"pad_number", override(f + "pad_mode", "uint32", "1"),
       "voxtral: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"tie_number", override(d + "tie_word_embeddings", "uint32", "1"),
       "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
      {"signed_chunk", override(f + "chunk_length", "int32", "30"),
       "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
      {"float_frames", override(f + "nb_max_frames", "float32", "32.0"),
       "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"vocab_size", override(d + "vocab_size", "uint32", "105"),
       "voxtral: tokenizer vocab (106) != decoder vocab_size (105)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "voxtral: GGUF tokenizer has no eos_token_id"},
      {"no_bos", config(R"("drop_kv":["tokenizer.ggml.bos_token_id"])"), "voxtral: tokenizer missing bos/eos id"},
      {"no_inst", config(R"("rename":{"[INST]":"[INSTR]"})"), "voxtral: control token \"[INST]\" not in tokenizer"},
      {"no_transcribe", config(R"("rename":{"[TRANSCRIBE]":"[TRANSCRIPT]"})"),
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"), "voxtral: front end: hop_length must be at least 1 (got 0)"},
      {"no_v_bias", config(R"("drop_tensors":["enc.blocks.1.attn.v.bias"])"),
       "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
      {"f16_conv_bias", config(R"("retype":{"enc.conv.0.bias":"F16"})"),
       "voxtral: tensor \"enc.conv.0.bias\" type mismatch"},
      {"twenty_bins", override(e + "num_mel_bins", "uint32", "20"),
       "voxtral: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[1]=20, got 16"},
      {"no_projector", config(R"("drop_tensors":["proj.linear_2.weight"])"),
       "voxtral: missing tensor \"proj.linear_2.weight\""},
      // Tied embeddings still need the output matrix.
      {"tied_without_output",
       config(R"("kv_override":{"stt.voxtral.decoder.tie_word_embeddings":["bool",true]},)"
              R"("drop_tensors":["dec.output.weight"])"),
       "voxtral: missing tensor \"dec.output.weight\""},
      {"mixed_gate_up", config(R"("retype":{"dec.blocks.1.ffn.gate.weight":"Q8_0","dec.blocks.1.ffn.up.weight":"F16"})"),
       "voxtral: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
      {"no_output_norm", config(R"("drop_tensors":["dec.output_norm.weight"])"),
       "voxtral: missing tensor \"dec.output_norm.weight\""},
  };
  // Owns the directory of the model files, so it has to outlive the loads at the end of the test.
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // Without the files each load would fail for the wrong reason, so the test stops here if they
  // can't be made.
  ASSERT_TRUE(voxtral_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, voxtral_test::load);
}

// Loads seven variants of the base model. "plain" lacks the optional tie and pad keys and so shows
// their defaults, and the others each move one part: the activation and variant names, the
// window's source, the context length or the weight type.
TEST(VoxtralLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  const std::string d = "stt.voxtral.decoder.";
  ASSERT_TRUE(voxtral_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.voxtral.decoder.tie_word_embeddings","stt.frontend.pad_mode"])")},
       {"swish", config(R"("kv_override":{")" + d +
                        R"(hidden_act":["string","swish"],"stt.variant":["string","mini"]})")},
       {"no_frames", config(R"("drop_kv":["stt.frontend.nb_max_frames"])")},
       {"seconds", config(R"("positions":1500,"drop_kv":["stt.frontend.n_samples"],)"
                          R"("kv_override":{"stt.frontend.chunk_length":["uint32",30]})")},
       {"short", override(d + "max_position_embeddings", "uint32", "468")},
       {"shorter", override(d + "max_position_embeddings", "uint32", "464")},
       {"quantised", config(R"("type":"Q8_0")")}}));
  voxtral_test::Loaded l = voxtral_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::voxtral::VoxtralModel& m = l.m();
  EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.caps.translate, 1);
  // One sum checks that neither language detection nor streaming is declared.
  EXPECT_EQ(m.caps.lang_detect + m.caps.streaming, 0);
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 0));
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  // A 320 ms window of four audio tokens, (32768 − 464) / 4 windows.
  EXPECT_EQ(m.caps.max_audio_ms, int64_t{320} * 32304 / 4);
  EXPECT_EQ(m.tokenizer(), &m.vocab);
  // The file has no such key, so this is the loader's default, as is the "reflect" padding checked
  // below.
  EXPECT_FALSE(m.hparams.tie_word_embeddings);
  EXPECT_EQ(m.hparams.vocab_size, 106);
  EXPECT_EQ(m.hparams.audio_token_id, m.vocab.find_token("[AUDIO]"));
  const transcribe::voxtral::ControlTokens& c = m.control;
  EXPECT_EQ(c.bos, m.vocab.find_token("<s>"));
  EXPECT_EQ(c.eos, m.vocab.find_token("</s>"));
  // The two ids are held both in the hyperparameters and among the control tokens, and the copies
  // must agree.
  EXPECT_EQ(m.hparams.bos_id, c.bos);
  EXPECT_EQ(m.hparams.eos_id, c.eos);
  EXPECT_EQ(c.inst, m.vocab.find_token("[INST]"));
  EXPECT_EQ(c.begin_audio, m.vocab.find_token("[BEGIN_AUDIO]"));
  EXPECT_EQ(c.inst_end, m.vocab.find_token("[/INST]"));
  EXPECT_EQ(c.transcribe, m.vocab.find_token("[TRANSCRIBE]"));
  EXPECT_EQ(m.frontend->config().pad_mode, "reflect");
  EXPECT_EQ(m.frontend->config().num_mels, 16);
  EXPECT_EQ(m.frontend->config().normalize, "global");
  // 1.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(m.frontend->config().global_log_mel_max, 1.5f);
  const transcribe::voxtral::Window w = transcribe::voxtral::window_geometry(m.hparams);
  EXPECT_EQ(w.samples, 5120);
  EXPECT_EQ(w.frames, 32);
  // 5120 samples make 32 frames, the encoder turns these into 16 positions, and the projector
  // joins four positions into each token.
  EXPECT_EQ(w.tokens, 4);
  // Each layer's gate and up rows in one packed weight, gate first.
  for (const auto& b : m.tensors.dec_blocks) {
    ASSERT_NE(b.gate_up, nullptr);
    EXPECT_EQ(b.gate_up->ne[0], 32);
    // 48 gate rows followed by 48 up rows, each 32 wide.
    EXPECT_EQ(b.gate_up->ne[1], 96);
    // The tensors are read back as raw bytes into float vectors, which works only because this
    // model stores these weights as F32. A quantised one would need converting first.
    std::vector<float> packed(static_cast<size_t>(ggml_nelements(b.gate_up))), gate(32 * 48);
    ggml_backend_tensor_get(b.gate_up, packed.data(), 0, ggml_nbytes(b.gate_up));
    ggml_backend_tensor_get(b.gate, gate.data(), 0, ggml_nbytes(b.gate));
    // ne[0] is the contiguous dimension in ggml, so the gate's 48 rows fill the first 32 × 48 =
    // 1536 values.
    EXPECT_EQ(std::vector<float>(packed.begin(), packed.begin() + 32 * 48), gate);
  }

  voxtral_test::Loaded sw = voxtral_test::open(dir / "swish.gguf");
  // "swish" must load just as "silu" does, and the variant name must come from the file's own key.
  ASSERT_EQ(sw.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(sw.m().variant, "mini");
  // Without the frames key the window is its samples over the hop, and the longest input unknown.
  voxtral_test::Loaded nf = voxtral_test::open(dir / "no_frames.gguf");
  ASSERT_EQ(nf.status, TRANSCRIBE_STATUS_OK);
  // Zero stands for an unknown limit here, but "shorter" below reports zero because no audio fits.
  // The figure alone doesn't tell the two apart.
  EXPECT_EQ(nf.m().caps.max_audio_ms, 0);
  EXPECT_EQ(transcribe::voxtral::window_geometry(nf.m().hparams).frames, 32);
  // The published geometry: 30 s windows of 375 tokens.
  voxtral_test::Loaded sec = voxtral_test::open(dir / "seconds.gguf");
  ASSERT_EQ(sec.status, TRANSCRIBE_STATUS_OK);
  // With the sample count dropped, the window follows from the chunk length: 30 s at 16000 samples
  // a second.
  EXPECT_EQ(transcribe::voxtral::window_geometry(sec.m().hparams).samples, 480000);
  EXPECT_EQ(transcribe::voxtral::window_geometry(sec.m().hparams).tokens, 375);
  // Comes to 2584320 ms again, as for the small model: both geometries spend one token on 80 ms,
  // and the positions left for audio are the same.
  EXPECT_EQ(sec.m().caps.max_audio_ms, int64_t{30000} * 32304 / 375);
  // 468 − 464 leaves four positions, just enough for the tokens of one 320 ms window.
  EXPECT_EQ(voxtral_test::open(dir / "short.gguf").m().caps.max_audio_ms, 320);
  // With all 464 positions taken, nothing is left for audio.
  EXPECT_EQ(voxtral_test::open(dir / "shorter.gguf").m().caps.max_audio_ms, 0);
  voxtral_test::Loaded q = voxtral_test::open(dir / "quantised.gguf");
  ASSERT_EQ(q.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(q.m().tensors.token_embd->type, GGML_TYPE_Q8_0);
  // Packing gate and up together must keep the quantised type, not widen it to floats.
  EXPECT_EQ(q.m().tensors.dec_blocks[0].gate_up->type, GGML_TYPE_Q8_0);
}

TEST(VoxtralLoad, SessionSettings) {
  vorsaline::testing::TempDir dir;
  const auto path = voxtral_test::make_model(dir.path(), "m", config());
  ASSERT_FALSE(path.empty());
  // The cache type setting: 1 asks for F32, while 0 and 2 both end in F16.
  for (int kv : {0, 1, 2}) {
    voxtral_test::Loaded l = voxtral_test::open(path, 1300, kv);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().n_ctx, 1300);
    EXPECT_TRUE(l.s().flash_encoder);
    EXPECT_TRUE(l.s().flash_decoder);
    // The cache has 4096 cells although the session was opened with 1300. The session's n_ctx and
    // the cache's are separate figures and must not be used for one another.
    EXPECT_EQ(l.s().kv.n_ctx, 4096);
    EXPECT_EQ(l.s().kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    // Counts elements rather than bytes, so the same 131072 holds for F16 and F32.
    EXPECT_EQ(ggml_nelements(l.s().kv.k), int64_t{4096} * 2 * 8 * 2);
  }

  voxtral_test::Loaded l = voxtral_test::open(path);
  // A fatal assertion inside a helper only returns from that helper; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(engine_test::expect_flash_settings<transcribe::voxtral::VoxtralSession>(
      l.model.get(), {{"1", nullptr, false}, {"1", "1", true}, {nullptr, nullptr, true}}));

  // A session of another family's model is refused.
  engine_test::expect_foreign_model_refused(l.model.get(), transcribe::voxtral::session_init);
}

}  // namespace
}  // namespace engine_voxtral_load_test
