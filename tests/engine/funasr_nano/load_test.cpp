// Fun-ASR-Nano loading: every refusal with its message, what a loaded model declares, and the chat
// prompt it builds around the audio rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "funasr_nano/model.h"
#include "tests/engine/funasr_nano/funasr_nano_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_funasr_nano_load_test {
namespace {

namespace fn = transcribe::funasr_nano;
using funasr_nano_test::config;
using funasr_nano_test::override;

// Each case departs from the small model of config() just far enough to reach one check. The order
// of the checks matters here: a case that also broke an earlier rule would be refused with that
// rule's message instead of its own.
TEST(FunAsrNanoLoad, RefusalsNameTheirCause) {
  // override() takes the full name of a key, so these prefixes are joined to the last part of the
  // name in the cases that use them.
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  const std::string f = "stt.frontend.";
  // Some cases need a second change to get past an earlier check. In narrow_adaptor an llm_dim of
  // 16 alone would no longer equal heads times head width, so d_head goes from 8 to 4 as well: 4
  // heads × 4 = 16 holds, and the load gets as far as comparing 16 with the decoder's 32. The zero
  // of no_kv_heads has to be refused as not positive before the divisibility check, since a
  // remainder by zero is undefined in C++.
  const struct {
    const char* name;
    // Changing a key leaves the tensors and pieces as they were, which is how pre_ffn and
    // vocab_size come to disagree with the rest of their file. The drop, rename and retype
    // settings alter what the file holds instead.
    std::string config;
    // Some entries stop partway, as one_block does after "n_blocks=1 ", so the comparison has to
    // accept a part of a message. The numbers are those of the changed model: 8 × 7 = 56 in
    // stacked_width, and ggml's type numbers 8 for Q8_0 and 1 for F16 in mixed_gate_up.
    const char* message;
  } cases[] = {
      {"even_kernel", override(e + "kernel_size", "uint32", "4"),
       "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=32 kernel=4"},
      {"one_block", override(e + "n_blocks", "uint32", "1"), "funasr_nano: encoder hparams invalid (n_blocks=1 "},
      {"encoder_heads", override(e + "n_heads", "uint32", "3"),
       "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"stacked_width", override(e + "d_input", "uint32", "48"),
       "funasr_nano: encoder d_input (48) must equal num_mels (8) \xC3\x97 lfr_m (7) = 56"},
      {"full_attention", override(e + "attention_type", "string", R"("full")"),
       "funasr_nano: unsupported encoder attention type \"full\""},
      {"adaptor_heads", override(a + "n_heads", "uint32", "3"), "funasr_nano: adaptor llm_dim (32) != n_heads (3) * d_head (8)"},
      {"adaptor_gelu", override(a + "activation", "string", R"("gelu")"),
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"), "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"no_kv_heads", override(d + "n_kv_heads", "uint32", "0"), "funasr_nano: decoder hparams must be positive"},
      {"decoder_gelu", override(d + "activation", "string", R"("gelu")"),
       "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied", override(d + "tie_word_embeddings", "bool", "false"),
       "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
      {"narrow_adaptor",
       config(R"("kv_override":{"stt.funasr_nano.adaptor.llm_dim":["uint32",16],"stt.funasr_nano.adaptor.d_head":["uint32",4]})"),
       "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (32)"},
      {"whisper_front_end", override(f + "type", "string", R"("whisper_mel")"),
       "funasr_nano: unsupported frontend type \"whisper_mel\""},
      {"hann", override(f + "window", "string", R"("hann")"), "funasr_nano: unsupported frontend window \"hann\""},
      {"per_feature", override(f + "normalize", "string", R"("per_feature")"),
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped at "
       "convert)"},
      {"librosa", override(f + "fbank_style", "string", R"("librosa")"), "funasr_nano: unsupported fbank_style \"librosa\""},
      // The sound behaviour where the definition is silent: statistics it does not have, layer
      // lists sized before any lookup, the adaptor's input width, the rotation's halves, a zero
      // frame length.
      {"cmvn", override(f + "apply_cmvn", "bool", "true"),
       "funasr_nano: stt.frontend.apply_cmvn is true but the file has no CMVN statistics"},
      {"huge_stack", override(e + "tp_blocks", "uint32", "2000"), "funasr_nano: layer counts must be at most 1024"},
      {"adaptor_input", override(a + "encoder_dim", "uint32", "24"),
       "funasr_nano: adaptor.encoder_dim (24) != encoder.d_model (16)"},
      {"odd_head", override(d + "head_dim", "uint32", "3"), "funasr_nano: decoder head_dim (3) must be even"},
      {"no_frame", override(f + "win_length", "uint32", "0"),
       "funasr_nano: filter-bank front end: frame_length must be 1 to 65536 (got 0)"},
      {"no_ff", config(R"("drop_kv":["stt.funasr_nano.encoder.d_ff"])"),
       "funasr_nano: required KV \"stt.funasr_nano.encoder.d_ff\" missing or wrong type"},
      {"integer_eps", override(a + "layer_norm_eps", "uint32", "1"),
       "funasr_nano: required KV \"stt.funasr_nano.adaptor.layer_norm_eps\" missing or wrong type"},
      {"rate_number", override(a + "use_low_frame_rate", "uint32", "1"),
       "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
      {"vocab_size", override(d + "vocab_size", "uint32", "264"),
       "funasr_nano: tokenizer vocab (265) != decoder vocab_size (264)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "funasr_nano: GGUF tokenizer has no eos_token_id"},
      {"no_assistant", config(R"("rename":{"assistant":"assistent"})"),
       "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
      {"no_im_start", config(R"("rename":{"<|im_start|>":"<|start|>"})"),
       "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
      {"no_fsmn", config(R"("drop_tensors":["enc.tp_encoders.0.attn.fsmn.weight"])"),
       "funasr_nano: missing tensor \"enc.tp_encoders.0.attn.fsmn.weight\""},
      {"no_adaptor_bias", config(R"("drop_tensors":["adaptor.blocks.0.attn.k.bias"])"),
       "funasr_nano: missing tensor \"adaptor.blocks.0.attn.k.bias\""},
      {"pre_ffn", override(a + "pre_ffn_dim", "uint32", "20"),
       "funasr_nano: tensor \"adaptor.linear1.weight\" shape mismatch"},
      {"no_embedding", config(R"("drop_tensors":["dec.token_embd.weight"])"),
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
      {"no_k_norm", config(R"("drop_tensors":["dec.layers.1.attn.k_norm.weight"])"),
       "funasr_nano: missing tensor \"dec.layers.1.attn.k_norm.weight\""},
      {"mixed_gate_up", config(R"("retype":{"dec.layers.1.ffn.gate.weight":"Q8_0","dec.layers.1.ffn.up.weight":"F16"})"),
       "funasr_nano: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
      {"f16_norm", config(R"("retype":{"adaptor.blocks.0.norm_ffn.weight":"F16"})"),
       "funasr_nano: tensor \"adaptor.blocks.0.norm_ffn.weight\" type mismatch"},
  };
  // The directory has to outlast the loads at the end of the test, which read the models from it.
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // A fatal assertion, because without the files the loads would fail for a reason other than the
  // one under test.
  ASSERT_TRUE(funasr_nano_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, funasr_nano_test::load);
}

TEST(FunAsrNanoLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  const std::string d = "stt.funasr_nano.decoder.";
  // plain leaves out two optional keys, so its 480 ms a token also shows that a missing
  // use_low_frame_rate counts as true, and its load that a missing apply_cmvn does not ask for
  // statistics. The last two models sit on either side of the smallest useful context: 305
  // positions leave room for one audio token and 304 for none.
  ASSERT_TRUE(funasr_nano_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.funasr_nano.adaptor.use_low_frame_rate","stt.frontend.apply_cmvn"])")},
       {"every_frame", override("stt.funasr_nano.adaptor.use_low_frame_rate", "bool", "false")},
       {"one_token", override(d + "max_position_embeddings", "uint32", "305")},
       {"no_token", override(d + "max_position_embeddings", "uint32", "304")}}));
  struct Case {
    const char* name;
    int64_t max_audio_ms;  // 480 ms an audio token with the low frame rate, 60 without
  };
  // The first two models fit the same 3792 tokens and differ only in what a token lasts: 1,820,160
  // ms against 227,520 ms. A model without room for any audio still loads and declares a limit of
  // 0.
  for (const Case& c : {Case{"plain", 3792 * 480}, Case{"every_frame", 3792 * 60}, Case{"one_token", 480},
                        Case{"no_token", 0}}) {
    SCOPED_TRACE(c.name);
    funasr_nano_test::Loaded l = funasr_nano_test::open(dir / (std::string(c.name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    // caps has no defined contents before this call, so it must come ahead of the query.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model.get(), &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_NE(l.m().features & transcribe::kFamilyFeatureBit, 0u);
    // TRANSCRIBE_FEATURE_ITN is a bit number and is shifted in 64 bits, while kFamilyFeatureBit is
    // already a mask.
    EXPECT_NE(l.m().features & (uint64_t{1} << TRANSCRIBE_FEATURE_ITN), 0u);
    EXPECT_EQ(l.m().variant, "fun-asr-nano-2512");
    // The same size is expected of all four models, so a file limit of 304 or 305 positions does
    // not shrink the cache at opening.
    EXPECT_EQ(l.s().kv.n_ctx, fn::kSessionCachePositions);
    // The file stores gate and up as separate tensors, but a loaded layer holds them as one of 96
    // rows, 48 from each, over the hidden width of 32. A joined tensor has a single type, which is
    // why a gate and up of different types are among the refusals.
    for (const auto& layer : l.m().weights.dec_layers) {
      ASSERT_NE(layer.gate_up, nullptr);
      EXPECT_EQ(layer.gate_up->ne[0], 32);
      EXPECT_EQ(layer.gate_up->ne[1], 2 * 48);
    }
  }
}

// The ids of a text in the test vocabulary: its bytes (the first 256 pieces are the bytes in
// order, and no merge applies inside the prompt), the chat markers as their own ids.
std::vector<int32_t> expected_ids(const std::string& text) {
  std::vector<int32_t> ids;
  // The loop head has no step: a marker moves i by its own length, 12 or 10 bytes, and anything
  // else by one. "<|im_end|>" and a line feed give 258, 10.
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 12, "<|im_start|>") == 0) {
      ids.push_back(257);
      i += 12;
    } else if (text.compare(i, 10, "<|im_end|>") == 0) {
      ids.push_back(258);
      i += 10;
    } else {
      // The cast keeps bytes above 127 positive where char is signed: 0xE8 becomes 232 and not
      // -24.
      ids.push_back(static_cast<unsigned char>(text[i++]));
    }
  }
  return ids;
}

TEST(FunAsrNanoLoad, ChatPromptAroundTheAudioRows) {
  vorsaline::testing::TempDir dir;
  funasr_nano_test::Loaded l = funasr_nano_test::open(funasr_nano_test::make_model(dir.path(), "plain", config()));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const fn::FunAsrNanoModel& m = l.m();
  // expected_ids() has these two ids written into it, so another vocabulary stops the test here
  // instead of showing up as a prompt mismatch.
  ASSERT_EQ(m.chat.im_start, 257);
  ASSERT_EQ(m.chat.im_end, 258);
  const std::string head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
  const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";
  // An empty language counts as none, a given one is written into the instruction, and itn=false
  // adds the clause that asks for no text normalisation. The literals break before "en" because a
  // hex escape takes in all hex digits that follow it, and e is one.
  const struct {
    const char* language;
    bool itn;
    const char* instruction;
  } cases[] = {
      {nullptr, false, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C"
                       "\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4\xEF\xBC\x9A"},  // 语音转写，不进行文本规整：
      {"", true, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A"},        // 语音转写：
      {nullptr, true, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A"},
      {"en", true, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90" "en\xEF\xBC\x9A"},  // 语音转写成en：
      {"en", false, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90" "en\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF"
                    "\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4\xEF\xBC\x9A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language == nullptr ? "(none)" : c.language) + (c.itn ? " itn" : ""));
    // With no audio the end marker directly follows the instruction, and prefix still has to mark
    // that place.
    for (int n_audio : {3, 0}) {
      std::vector<int32_t> ids;
      // No prompt has a length of -1, so a prefix left unwritten fails the comparison.
      int prefix = -1;
      ASSERT_EQ(fn::build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, c.language, c.itn, n_audio, ids, prefix),
                0);
      std::vector<int32_t> want = expected_ids(head + c.instruction);
      EXPECT_EQ(prefix, static_cast<int>(want.size()));
      // Id 0 only holds the place of an audio row, whose values the prefill puts there in its
      // stead.
      want.insert(want.end(), static_cast<size_t>(n_audio), 0);
      const std::vector<int32_t> after = expected_ids(tail);
      want.insert(want.end(), after.begin(), after.end());
      EXPECT_EQ(ids, want);
    }
  }
  // One audio token for each eight low-frame-rate frames begun, or one for each frame.
  const struct {
    int frames;
    bool low_rate;
    int tokens;
  } counts[] = {{1, true, 1}, {8, true, 1}, {9, true, 2}, {17, true, 3}, {17, false, 17}, {1, false, 1}};
  for (const auto& c : counts) EXPECT_EQ(fn::n_audio_tokens(c.frames, c.low_rate), c.tokens) << c.frames;
}

}  // namespace
}  // namespace engine_funasr_nano_load_test
