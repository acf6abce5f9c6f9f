// Qwen3-ASR loading: every refusal with its message, what a loaded model declares, the front end
// and the packed gate/up weights it builds, and the session's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qwen3_asr/model.h"
#include "tests/engine/qwen3_asr/qwen3_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_qwen3_asr_load_test {
namespace {

using qwen3_test::config;
using qwen3_test::override;

// Each case builds a model that the loader must turn down and pairs it with the message expected
// for it. A case should leave the other checks satisfied, so that the message can only come from
// the rule it aims at. That is why eighty_bins raises num_mel_bins and num_mels together: unequal
// values have a refusal of their own, shown by mel_rows.
TEST(Qwen3AsrLoad, RefusalsNameTheirCause) {
  // Key prefixes for override(), which takes the full key, the value's type and the value as JSON
  // text. A string therefore carries its own quotes, as in R"("gelu")", while numbers and booleans
  // are bare.
  const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.", f = "stt.frontend.";
  const struct {
    const char* name;
    std::string config;
    // Numbers in a message follow from the case's config and must be reworked if the default
    // config changes. In the sections case, setting t to 3 gives t+h+w = 5, so h and w add up to 2
    // by default, against head_dim/2 = 4.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "qwen3_asr: encoder hparams must be positive"},
      {"no_projection", override(e + "output_dim", "uint32", "0"), "qwen3_asr: encoder hparams must be positive"},
      {"heads_split_width", override(e + "n_heads", "uint32", "3"),
       "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
      {"no_inter", override(d + "intermediate_size", "uint32", "0"), "qwen3_asr: decoder hparams must be positive"},
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"), "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu_decoder", override(d + "hidden_act", "string", R"("gelu")"),
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu_encoder", override(e + "activation", "string", R"("relu")"),
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"mfcc", override(f + "type", "string", R"("mfcc")"), "qwen3_asr: unsupported frontend type \"mfcc\""},
      {"untied", override(d + "tie_word_embeddings", "bool", "false"),
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"sections", override(d + "rope_mrope_section_t", "uint32", "3"),
       "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"not_interleaved", override(d + "rope_mrope_interleaved", "bool", "false"),
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
       "MRoPE layout"},
      {"narrow_projection", override(e + "output_dim", "uint32", "16"),
       "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
      // The sound behaviour where the definition is silent: an odd width, front-end rows that do not
      // fill the encoder's input, prompt ids outside the vocabulary.
      {"odd_width", config(R"("d_model":15,"heads":3)"), "qwen3_asr: encoder d_model (15) must be even"},
      {"mel_rows", override(f + "num_mels", "uint32", "40"),
       "qwen3_asr: stt.frontend.num_mels (40) != encoder num_mel_bins (32)"},
      {"audio_id", override("stt.qwen3_asr.audio_token_id", "uint32", "500"),
       "qwen3_asr: stt.qwen3_asr.audio_token_id=500 is outside the decoder vocabulary (0..70)"},
      {"audio_end_id", override("stt.qwen3_asr.audio_end_token_id", "uint32", "71"),
       "qwen3_asr: stt.qwen3_asr.audio_end_token_id=71 is outside the decoder vocabulary (0..70)"},
      {"no_width", config(R"("drop_kv":["stt.qwen3_asr.encoder.d_model"])"),
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.d_model\" missing or wrong type"},
      {"signed_layers", override(d + "n_layers", "int32", "2"),
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.n_layers\" missing or wrong type"},
      {"integer_theta", override(d + "rope_theta", "uint32", "10000"),
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
      {"no_dither", config(R"("drop_kv":["stt.frontend.dither"])"),
       "qwen3_asr: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"pad_number", override(f + "pad_mode", "uint32", "1"),
       "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"tie_number", override(d + "tie_word_embeddings", "uint32", "1"),
       "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
      {"signed_frames", override(f + "nb_max_frames", "int32", "3000"),
       "qwen3_asr: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"no_assistant", config(R"("rename":{"assistant":"assistent"})"),
       "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
      {"no_newline", config(R"("rename":{")" + qwen3_test::kNewline + R"(":"\n"})"),
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"vocab_size", override(d + "vocab_size", "uint32", "70"), "qwen3_asr: tokenizer vocab (71) != decoder vocab_size (70)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"),
       "qwen3_asr: front end: hop_length must be at least 1 (got 0)"},
      {"no_fc2_bias", config(R"("drop_tensors":["enc.blocks.1.ffn.fc2.bias"])"),
       "qwen3_asr: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
      {"f16_conv_bias", config(R"("retype":{"enc.conv.0.bias":"F16"})"),
       "qwen3_asr: tensor \"enc.conv.0.bias\" type mismatch"},
      // 80 bins leave ten after the stem, so conv_out must be four channels times ten wide.
      {"eighty_bins",
       config(R"("kv_override":{"stt.qwen3_asr.encoder.num_mel_bins":["uint32",80],"stt.frontend.num_mels":["uint32",80]})"),
       "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=40, got 16"},
      {"no_embedding", config(R"("drop_tensors":["dec.token_embd.weight"])"),
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"transposed_embedding", config(R"("transpose_embedding":true)"),
       "qwen3_asr: dec.token_embd.weight ne[0]=71, expected 32"},
      {"mixed_gate_up", config(R"("retype":{"dec.blocks.1.ffn.gate.weight":"Q8_0","dec.blocks.1.ffn.up.weight":"F16"})"),
       "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
      {"no_k_norm", config(R"("drop_tensors":["dec.blocks.0.attn.k_norm.weight"])"),
       "qwen3_asr: missing tensor \"dec.blocks.0.attn.k_norm.weight\""},
      {"no_output_norm", config(R"("drop_tensors":["dec.output_norm.weight"])"),
       "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The case name is also the stem of the model's file, so names have to differ within the table.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // Stop here if the tool fails: with no files written, a load would fail for a reason that has
  // nothing to do with the case.
  ASSERT_TRUE(qwen3_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, qwen3_test::load);
}

// Loads several small variants and reads back what the loader derived from each. The plain model
// leaves out two optional keys, so its values for them are the loader's defaults. The short and
// shorter models sit on either side of the point where the context has room for audio.
TEST(Qwen3AsrLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  const std::string d = "stt.qwen3_asr.decoder.";
  ASSERT_TRUE(qwen3_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.qwen3_asr.decoder.tie_word_embeddings","stt.frontend.pad_mode"])")},
       {"short", config(R"("kv_override":{")" + d +
                        R"(max_position_embeddings":["uint32",305],"stt.variant":["string","0.6b"]})")},
       {"shorter", override(d + "max_position_embeddings", "uint32", "304")},
       {"quantised", config(R"("type":"Q8_0")")},
       {"frames_given", override("stt.frontend.nb_max_frames", "uint32", "3000")}}));
  qwen3_test::Loaded l = qwen3_test::open(dir / "plain.gguf");
  // Fatal, because everything after it reads through the loaded model.
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::qwen3_asr::QwenAsrModel& m = l.m();
  EXPECT_EQ(m.variant, "qwen3-asr");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  // The three flags are checked as one sum, which is zero when none of them is set.
  EXPECT_EQ(m.caps.translate + m.caps.lang_detect + m.caps.streaming, 0);
  // (65536 − 304) tokens of eight 10 ms frames.
  EXPECT_EQ(m.caps.max_audio_ms, int64_t{65232} * 80);
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  // Compares addresses: the tokenizer handed out is the model's own vocabulary, not a copy.
  EXPECT_EQ(m.tokenizer(), &m.vocab);
  // The key was dropped from this file, so true is the default. An explicit false is refused, as
  // the untied case above shows.
  EXPECT_TRUE(m.hparams.tie_word_embeddings);
  // Ids run from 0 to 70. The decoder's vocab_size and the tokenizer's piece count have to agree;
  // 70 against 71 is refused above.
  EXPECT_EQ(m.hparams.vocab_size, 71);
  EXPECT_EQ(m.hparams.n_pieces, 71);
  // Special ids are compared with a lookup by piece, so the test does not depend on where the tool
  // places them in the vocabulary.
  EXPECT_EQ(m.hparams.eos_id, m.vocab.find_token("<|im_end|>"));
  EXPECT_EQ(m.hparams.bos_id, -1);
  EXPECT_EQ(m.hparams.nb_max_frames, 0u);
  EXPECT_EQ(m.chat.im_start, m.vocab.find_token("<|im_start|>"));
  // The vocabulary spells the line feed as kNewline. A piece holding a raw "\n" does not count,
  // which the no_newline refusal relies on.
  EXPECT_EQ(m.chat.newline, m.vocab.find_token(qwen3_test::kNewline));
  EXPECT_EQ(m.chat.assistant, m.vocab.find_token("assistant"));
  EXPECT_FALSE(m.chat_template.empty());
  // The pad_mode key was dropped as well, so "reflect" is what the loader falls back to.
  EXPECT_EQ(m.frontend->config().pad_mode, "reflect");
  EXPECT_EQ(m.frontend->config().num_mels, 32);
  EXPECT_EQ(m.frontend->config().window, "hann_periodic");
  EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
  // Each layer's gate and up rows in one packed weight, gate first.
  for (const auto& b : m.tensors.dec_blocks) {
    // Fatal, since the lines below dereference the packed tensor.
    ASSERT_NE(b.gate_up, nullptr);
    EXPECT_EQ(b.gate_up->ne[0], 32);
    // 48 gate rows followed by 48 up rows, each 32 values wide.
    EXPECT_EQ(b.gate_up->ne[1], 96);
    // The reads below copy raw tensor bytes into float vectors, so this comparison needs F32
    // weights. For the quantised model further down only the packed tensor's type is checked.
    std::vector<float> packed(static_cast<size_t>(ggml_nelements(b.gate_up))), up(32 * 48);
    ggml_backend_tensor_get(b.gate_up, packed.data(), 0, ggml_nbytes(b.gate_up));
    ggml_backend_tensor_get(b.up, up.data(), 0, ggml_nbytes(b.up));
    // Skipping the first 32 * 48 = 1536 values passes over the gate half. What remains must equal
    // the separate up tensor exactly, which pins the order of the halves.
    EXPECT_EQ(std::vector<float>(packed.begin() + 32 * 48, packed.end()), up);
  }

  qwen3_test::Loaded s = qwen3_test::open(dir / "short.gguf");
  ASSERT_EQ(s.status, TRANSCRIBE_STATUS_OK);
  // 305 positions less the 304 set aside leave one token, and one token is eight 10 ms frames,
  // hence 80 ms.
  EXPECT_EQ(s.m().caps.max_audio_ms, 80);
  EXPECT_EQ(s.m().variant, "0.6b");
  // With exactly 304 positions no audio fits. The model still loads and declares 0 instead of
  // being refused.
  EXPECT_EQ(qwen3_test::open(dir / "shorter.gguf").m().caps.max_audio_ms, 0);
  qwen3_test::Loaded q = qwen3_test::open(dir / "quantised.gguf");
  ASSERT_EQ(q.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(q.m().tensors.token_embd->type, GGML_TYPE_Q8_0);
  // Packing keeps the weights' own type and does not expand them to float. One tensor has one
  // type, so a layer whose gate and up types differ cannot be packed and is refused above.
  EXPECT_EQ(q.m().tensors.dec_blocks[0].gate_up->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(qwen3_test::open(dir / "frames_given.gguf").m().hparams.nb_max_frames, 3000u);
}

// Opens one model with each cache type and a context of 1300, then checks what the session keeps
// of the request and what it allocates.
TEST(Qwen3AsrLoad, SessionSettings) {
  vorsaline::testing::TempDir dir;
  const auto path = qwen3_test::make_model(dir.path(), "m", config());
  ASSERT_FALSE(path.empty());
  for (int kv : {0, 1, 2}) {
    qwen3_test::Loaded l = qwen3_test::open(path, 1300, kv);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().n_ctx, 1300);
    // The flash defaults differ between the two halves, off for the encoder and on for the
    // decoder, and the cache type does not change them.
    EXPECT_FALSE(l.s().flash_encoder);
    EXPECT_TRUE(l.s().flash_decoder);
    // The cache is larger than the request: 1300 positions get room for 2048, while the session's
    // own n_ctx above stays at 1300.
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    // Only 1 selects F32 here; 0 and 2 both end up as F16.
    EXPECT_EQ(l.s().kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    // Each position stores 2 key/value heads of 8 values in each of 2 layers, 32 values, so the
    // key tensor holds 2048 * 32 = 65536. The count uses the allocated 2048 and not the requested
    // 1300.
    EXPECT_EQ(ggml_nelements(l.s().kv.k), int64_t{2048} * 2 * 8 * 2);
  }

  qwen3_test::Loaded l = qwen3_test::open(path);
  // A fatal failure inside a helper only returns from that helper, so the wrapper is what ends
  // this test.
  ASSERT_NO_FATAL_FAILURE(engine_test::expect_flash_settings<transcribe::qwen3_asr::QwenAsrSession>(
      l.model.get(), {{"1", nullptr, false}, {"1", "1", true}, {nullptr, "1", true}}));

  // A session of another family's model is refused.
  engine_test::expect_foreign_model_refused(l.model.get(), transcribe::qwen3_asr::session_init);
}

}  // namespace
}  // namespace engine_qwen3_asr_load_test
