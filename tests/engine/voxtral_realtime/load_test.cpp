// Realtime Voxtral loading: every refusal with its message, and what a loaded model declares
// (capabilities, control values, defaults of the optional keys, the front end, the packed gate/up
// weights) and the session's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/engine/voxtral_realtime/realtime_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral_realtime/model.h"

namespace engine_voxtral_realtime_load_test {
namespace {

using realtime_test::config;
using realtime_test::override;

// Each case breaks a working configuration in one respect, and the load must fail with exactly the
// message that belongs to it. Because the messages carry the offending numbers, changing a default
// of the test geometry changes the expected texts too.
TEST(VoxtralRealtimeLoad, RefusalsNameTheirCause) {
  // Key prefixes for the sections of the model file. The cases append the last part of the key, so
  // a prefix has to keep its final dot.
  const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                    d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.", f = "stt.frontend.";
  // Boundary cases sit one step outside the allowed range: pad id 130 where the last id is 129, a
  // delay of 31 where 30 is the most. The projector width must be 16 * 2 = 32, so 48 is refused.
  // The case with a zero downsample factor also sets the width to 0: 16 * 0 equals 0, so the width
  // check has nothing to object to and the factor itself must be named as the cause.
  const struct {
    // Also names the model that is written for the case, so it has to be unique in the table.
    const char* name;
    std::string config;
    // Holds the full text, including the layer index or tensor name where there is one. The
    // gate/up cases retype just one weight of a pair, in encoder layer 0 and decoder layer 1, so
    // the index shows that the check goes through the layers and reports the right one.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "voxtral_realtime: encoder hparams must be positive"},
      {"no_window", override(e + "sliding_window", "uint32", "0"),
       "voxtral_realtime: encoder hparams must be positive"},
      {"grouped_encoder", override(e + "n_kv_heads", "uint32", "1"),
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"projector_width", override(p + "input_dim", "uint32", "48"),
       "voxtral_realtime: projector input_dim (48) != enc_d_model*downsample (32)"},
      {"no_inter", override(d + "intermediate_size", "uint32", "0"),
       "voxtral_realtime: decoder hparams must be positive"},
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"),
       "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied", override(d + "tie_word_embeddings", "bool", "false"), "voxtral_realtime: decoder expects tied lm_head"},
      {"gelu_decoder", override(d + "hidden_act", "string", R"("gelu")"),
       "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
      {"gelu_encoder", override(e + "hidden_act", "string", R"("gelu")"),
       "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
      {"silu_projector", override(p + "hidden_act", "string", R"("silu")"),
       "voxtral_realtime: unsupported projector hidden_act \"silu\""},
      {"time_width", override(t + "embed_dim", "uint32", "16"), "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
      {"stft", override(f + "type", "string", R"("stft")"), "voxtral_realtime: unsupported frontend type \"stft\""},
      {"pad_string", override("stt.voxtral_realtime.streaming_pad_token_id", "string", R"("32")"),
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"no_ada", config(R"("drop_kv":["stt.voxtral_realtime.time.ada_hidden"])"),
       "voxtral_realtime: required KV \"stt.voxtral_realtime.time.ada_hidden\" missing or wrong type"},
      {"no_log_mel_max", config(R"("drop_kv":["stt.frontend.global_log_mel_max"])"),
       "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
      // What the runs divide by, size buffers with or index the embedding with.
      {"no_downsample", config(R"("kv_override":{")" + p + R"(downsample_factor":["uint32",0],")" + p +
                               R"(input_dim":["uint32",0]})"),
       "voxtral_realtime: projector downsample_factor (0) must be at least 1"},
      {"no_token_length", override(p + "audio_length_per_tok", "uint32", "0"),
       "voxtral_realtime: audio_length_per_tok (0) and hop_length (160) must be at least 1"},
      {"no_hop", override(f + "hop_length", "uint32", "0"),
       "voxtral_realtime: audio_length_per_tok (4) and hop_length (0) must be at least 1"},
      {"long_delay", override(t + "default_num_delay_tokens", "uint32", "31"),
       "voxtral_realtime: default_num_delay_tokens (31) must be in 0..30"},
      {"no_decoder_window", override(d + "sliding_window", "uint32", "0"),
       "voxtral_realtime: decoder sliding_window (0) must be at least 1"},
      {"no_positions", override(d + "max_position_embeddings", "uint32", "0"),
       "voxtral_realtime: decoder max_position_embeddings (0) must be at least 1"},
      {"many_layers", override(d + "n_layers", "uint32", "5000"),
       "voxtral_realtime: encoder n_layers (2) and decoder n_layers (5000) must be at most 1024"},
      {"pad_outside", override("stt.voxtral_realtime.streaming_pad_token_id", "uint32", "130"),
       "voxtral_realtime: streaming_pad_token_id (130) is outside the decoder vocabulary (0..129)"},
      {"vocab_size", override(d + "vocab_size", "uint32", "129"),
       "voxtral_realtime: tokenizer vocab (130) != decoder vocab_size (129)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "voxtral_realtime: tokenizer missing bos/eos id"},
      {"bf16_conv", config(R"("retype":{"enc.conv.1.weight":"BF16"})"),
       "voxtral_realtime: tensor \"enc.conv.1.weight\" type mismatch"},
      {"f16_conv_bias", config(R"("retype":{"enc.conv.0.bias":"F16"})"),
       "voxtral_realtime: tensor \"enc.conv.0.bias\" type mismatch"},
      {"enc_gate_up", config(R"("retype":{"enc.blocks.0.ffn.gate.weight":"F16"})"),
       "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
      {"dec_gate_up", config(R"("retype":{"dec.blocks.1.ffn.up.weight":"F16"})"),
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
      {"no_inv_freq", config(R"("drop_tensors":["dec.time_embed.inv_freq"])"),
       "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
      {"no_ada_weight", config(R"("drop_tensors":["dec.blocks.1.ada.linear_2.weight"])"),
       "voxtral_realtime: missing tensor \"dec.blocks.1.ada.linear_2.weight\""},
      {"no_final_norm", config(R"("drop_tensors":["enc.final_norm.weight"])"),
       "voxtral_realtime: missing tensor \"enc.final_norm.weight\""},
  };
  // Must live until the last load below, since the models are read from this folder.
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The names and configurations are collected first so that a single call writes all models.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(realtime_test::make_models(dir.path(), models));
  // Goes through the same table again, now for the messages, and loads each model on the CPU.
  engine_test::expect_load_refusals(dir.path(), cases, realtime_test::load);
}

// Reads the values straight from a loaded model, first from one that relies on defaults, then from
// two that override them.
TEST(VoxtralRealtimeLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  const std::string d = "stt.voxtral_realtime.decoder.";
  // "plain" drops three front end keys so that their defaults show. "grouped" has 8 heads of 4
  // values, which still gives the decoder width of 32, and its 2 key/value heads serve 4 query
  // heads each. "q8_query" raises the encoder width to 32 because Q8_0 stores values in blocks of
  // 32, and a row of 16 would not fill one.
  ASSERT_TRUE(realtime_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.frontend.pad_mode","stt.frontend.mel_norm","stt.frontend.center"])")},
       {"grouped", config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"kv_override":{")" + d +
                          R"(hidden_act":["string","swish"],"stt.voxtral_realtime.streaming_pad_token_id":)"
                          R"(["uint32",7],"stt.variant":["string","mini-rt"]})")},
       {"q8_query", config(R"("d_model":32,"retype":{"enc.blocks.0.attn.q.weight":"Q8_0"})")}}));
  realtime_test::Loaded l = realtime_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Refers into the loaded object, so it is valid only as long as l is.
  const transcribe::voxtral_realtime::Model& m = l.m();
  EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_EQ(m.caps.max_audio_ms, 0);
  EXPECT_EQ(m.caps.reserved_flag, 1);
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  EXPECT_EQ(m.bos_id, 1);
  EXPECT_EQ(m.eos_id, 2);
  // This 32 is a token id, while the 32 on the next line is a number of tokens. They agree by
  // chance of the configuration: "grouped" below moves the id to 7.
  EXPECT_EQ(m.streaming_pad_id, 32);
  EXPECT_EQ(m.left_pad_tokens, 32);
  // This value and the next two were dropped from the file, so they come from the loader and not
  // from the model.
  EXPECT_EQ(m.hparams.pad_mode, "reflect");
  EXPECT_EQ(m.hparams.mel_norm, "slaney");
  EXPECT_TRUE(m.hparams.center);
  EXPECT_TRUE(m.hparams.tie_word_embeddings);
  ASSERT_NE(m.frontend, nullptr);
  // The loader joins the gate and up weights of a decoder layer into one tensor: rows keep the
  // hidden width and their number doubles to twice the intermediate size. Joining needs equal
  // types, which is why mixed pairs are refused at load.
  for (const auto& layer : m.tensors.dec_layers) {
    ASSERT_NE(layer.gate_up, nullptr);
    EXPECT_EQ(layer.gate_up->ne[0], m.hparams.dec_hidden);
    EXPECT_EQ(layer.gate_up->ne[1], 2 * m.hparams.dec_intermediate);
  }
  // The cache already has its full fixed number of positions when the session opens, before any
  // audio is given.
  EXPECT_EQ(l.s().kv.n_ctx, transcribe::voxtral_realtime::kSessionCachePositions);
  // Valid delays start at 0, so -1 can stand for a session that has not yet prepared anything for
  // a delay.
  EXPECT_EQ(l.s().ada_delay, -1);
  // A stream extension tagged "VRST" is this family's; run extensions never are.
  EXPECT_TRUE(m.ops->ext_check(&m, TRANSCRIBE_EXT_STREAM, transcribe::make_tag("VRST")));
  // The same tag is refused here, so the answer depends on the kind of extension as well as on the
  // tag.
  EXPECT_FALSE(m.ops->ext_check(&m, TRANSCRIBE_EXT_RUN, transcribe::make_tag("VRST")));
  EXPECT_FALSE(m.ops->ext_check(&m, TRANSCRIBE_EXT_STREAM, transcribe::make_tag("PKST")));

  // Grouped decoder heads with swish, another pad id and a variant; a quantised encoder query.
  realtime_test::Loaded g = realtime_test::open(dir / "grouped.gguf");
  // Loading at all is part of the check: it shows that "swish" is accepted as a decoder activation
  // and that the decoder, unlike the encoder, may have fewer key/value heads than heads.
  ASSERT_EQ(g.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(g.m().streaming_pad_id, 7);
  EXPECT_EQ(g.m().variant, "mini-rt");
  realtime_test::Loaded q = realtime_test::open(dir / "q8_query.gguf");
  ASSERT_EQ(q.status, TRANSCRIBE_STATUS_OK);
  // The weight keeps its quantised type after loading and is not widened to float.
  EXPECT_EQ(q.m().tensors.enc_layers[0].q->type, GGML_TYPE_Q8_0);
}

}  // namespace
}  // namespace engine_voxtral_realtime_load_test
