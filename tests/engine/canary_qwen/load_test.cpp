// Canary-Qwen loading: every refusal with its message, what a loaded model declares, the prompt
// lists it encodes, the promotions and packing of its weights, and the session's cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary_qwen/model.h"
#include "tests/engine/canary_qwen/canary_qwen_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_qwen_load_test {
namespace {

using canary_qwen_test::config;
using canary_qwen_test::override;

// A row should break one rule while the related ones still hold, so that its message does not
// depend on the order of the loader's checks. For example, head_width gives 4 * 4 = 16 against a
// hidden size of 32, while odd_head sets head_dim 3, hidden_size 12 and output_dim 12 together: 4
// * 3 = 12 then satisfies the width rules and only the even-width rule is left to fail.
TEST(CanaryQwenLoad, RefusalsNameTheirCause) {
  const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.", f = "stt.frontend.";
  const std::string p = "stt.canary_qwen.perception.";
  const struct {
    const char* name;
    // Held as a string because override and config build their text at run time; the name and the
    // message can stay pointers to literals.
    std::string config;
    // Values in the text follow from the row: mixed_gate_up ends in "8 vs 1", the ggml type
    // numbers of Q8_0 and F16, with the gate's type first. The dash in no_merges is spelled as its
    // three UTF-8 bytes, so it does not depend on the source encoding.
    const char* message;
  } cases[] = {
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"),
       "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"head_width", override(d + "head_dim", "uint32", "4"), "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
      {"projection", override(p + "output_dim", "uint32", "16"),
       "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
      {"negative_locator", override(p + "audio_locator_id", "int32", "-1"), "canary_qwen: audio_locator_id must be >= 0"},
      {"text_locator", override(p + "audio_locator_id", "string", R"("3")"),
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"no_locator", config(R"("drop_kv":["stt.canary_qwen.perception.audio_locator_id"])"),
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"subsampling_4", override(e + "subsampling_factor", "uint32", "4"),
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"eighty_mels", override(f + "num_mels", "uint32", "80"),
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      // The sound behaviour where the definition is silent: the placeholder rows are embedded before
      // the audio replaces them, a zero head count would divide, and the encoder's geometry must
      // suit its graph.
      {"locator_past_vocab", override(p + "audio_locator_id", "uint32", "64"),
       "canary_qwen: audio_locator_id (64) must be below vocab_size (64)"},
      {"no_kv_heads", override(d + "n_kv_heads", "uint32", "0"), "canary_qwen: decoder hparams must be positive"},
      {"odd_head", config(R"("kv_override":{"stt.canary_qwen.decoder.head_dim":["uint32",3],"stt.canary_qwen.decoder.hidden_size":["uint32",12],"stt.canary_qwen.perception.output_dim":["uint32",12]})"),
       "canary_qwen: dec.head_dim (3) must be even"},
      {"even_kernel", override(e + "conv_kernel", "uint32", "4"),
       "canary_qwen: conv_kernel (4) must be odd with symmetric convolution padding"},
      {"encoder_heads", override(e + "n_heads", "uint32", "3"),
       "canary_qwen: encoder d_model (16) not divisible by n_heads (3)"},
      {"no_encoder_layers", override(e + "n_layers", "uint32", "0"), "canary_qwen: encoder hparams must be positive"},
      {"no_ff", config(R"("drop_kv":["stt.canary_qwen.encoder.d_ff"])"),
       "canary_qwen: required KV \"stt.canary_qwen.encoder.d_ff\" missing or wrong type"},
      {"integer_theta", override(d + "rope_theta", "uint32", "10000"),
       "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
      {"tie_number", override(d + "tie_word_embeddings", "uint32", "1"),
       "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
      {"no_pad_mode", config(R"("drop_kv":["stt.frontend.pad_mode"])"),
       "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
      {"vocab_size", override(d + "vocab_size", "uint32", "63"),
       "canary_qwen: tokenizer vocab (64) != decoder vocab_size (63)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"no_assistant", config(R"("rename":{"assistant":"assistent"})"),
       "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
      {"no_im_end", config(R"("rename":{"<|im_end|>":"<|end|>"})"),
       "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"no_merges", config(R"("drop_kv":["tokenizer.ggml.merges"])"),
       "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time"},
      {"no_colon", config(R"("rename":{":":";"})"), "canary_qwen: prefix BPE encode failed"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"),
       "canary_qwen: front end: hop_length must be at least 1 (got 0)"},
      {"window_past_fft", override(f + "win_length", "uint32", "1024"),
       "canary_qwen: front end: win_length must be 1 to n_fft (512) (got 1024)"},
      {"no_proj_bias", config(R"("drop_tensors":["enc.proj.bias"])"), "canary_qwen: missing tensor \"enc.proj.bias\""},
      {"no_dw_bias", config(R"("drop_tensors":["enc.blocks.1.conv.depthwise.bias"])"),
       "canary_qwen: missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
      {"f16_bn", config(R"("retype":{"enc.blocks.0.conv.bn.running_var":"F16"})"),
       "canary_qwen: tensor \"enc.blocks.0.conv.bn.running_var\" type mismatch"},
      {"wide_projection", config(R"("d_model":24,"n_heads":2,"kv_override":{"stt.canary_qwen.encoder.d_model":["uint32",16]})"),
       "canary_qwen: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
      {"mixed_gate_up", config(R"("retype":{"dec.blocks.1.ffn.gate.weight":"Q8_0","dec.blocks.1.ffn.up.weight":"F16"})"),
       "canary_qwen: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
      {"no_q_norm", config(R"("drop_tensors":["dec.blocks.0.attn.q_norm.weight"])"),
       "canary_qwen: missing tensor \"dec.blocks.0.attn.q_norm.weight\""},
      {"no_output_norm", config(R"("drop_tensors":["dec.output_norm.weight"])"),
       "canary_qwen: missing tensor \"dec.output_norm.weight\""},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The case name becomes the model's name, so it has to be unique within the table.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // Stops the test if the models cannot be built, since a load of an absent file would fail for a
  // reason other than the one its row names.
  ASSERT_TRUE(canary_qwen_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, canary_qwen_test::load);
}

// The ids of the byte-level pieces of a text, one piece per character (the test vocabulary merges
// none of these).
std::vector<int32_t> pieces(const transcribe::Tokenizer& t, const std::string& text) {
  std::vector<int32_t> out;
  for (char ch : text) {
    // Newline and space are looked up under the vocabulary's own spellings, other characters as
    // themselves: "user\n" gives five pieces, the last being kNewline. The loop goes char by char,
    // so the text has to be ASCII; a longer UTF-8 character would be split into its bytes.
    const std::string piece = ch == '\n' ? canary_qwen_test::kNewline : ch == ' ' ? canary_qwen_test::kBlank : std::string(1, ch);
    out.push_back(t.find_token(piece));
    // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void. A
    // missing piece leaves its negative id in the list, and the failure prints which piece it was.
    EXPECT_GE(out.back(), 0) << piece;
  }
  return out;
}

// Loads four variants that must all be accepted. Together with the refusals they fix how strict
// each key is: output_dim may be absent or of the wrong type but not a different number, and
// tie_word_embeddings may be absent but not of the wrong type.
TEST(CanaryQwenLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  // Has to end in its dot, because the one_frame config pastes it directly in front of
  // max_position_embeddings inside a quoted JSON key.
  const std::string d = "stt.canary_qwen.decoder.";
  ASSERT_TRUE(canary_qwen_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.canary_qwen.perception.output_dim","stt.canary_qwen.decoder.tie_word_embeddings"])")},
       {"text_width", override("stt.canary_qwen.perception.output_dim", "string", R"("32")")},
       {"one_frame", config(R"("kv_override":{")" + d +
                            R"(max_position_embeddings":["uint32",289],"stt.variant":["string","tiny"]})")},
       {"no_frame", override(d + "max_position_embeddings", "uint32", "288")}}));
  struct Case {
    const char* name;
    int64_t max_audio_ms;
    const char* variant;
  };
  // The limit is a count of 80 ms frames. With 289 positions one frame fits and with 288 none
  // does, so 288 positions are held back from the audio; 3808 + 288 = 4096 is the matching total
  // for the unmodified position count, giving 304640 ms.
  for (const Case& c : {Case{"plain", 3808 * 80, "canary-qwen-2.5b"}, Case{"text_width", 3808 * 80, "canary-qwen-2.5b"},
                        Case{"one_frame", 80, "tiny"}, Case{"no_frame", 0, "canary-qwen-2.5b"}}) {
    SCOPED_TRACE(c.name);
    canary_qwen_test::Loaded l = canary_qwen_test::open(dir / (std::string(c.name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model.get(), &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_NE(l.m().features & transcribe::kFamilyFeatureBit, 0u);
    EXPECT_EQ(l.m().variant, c.variant);
    // Holds for plain, which drops the key, and for text_width, which stores it as a string: both
    // end up with the decoder's hidden size, the value the projection must equal.
    EXPECT_EQ(l.m().hparams.output_dim, 32);
    // The same constant is expected in all four cases, including the files with only 288 or 289
    // positions, so the cache length here does not follow max_position_embeddings.
    EXPECT_EQ(l.s().kv.n_ctx, transcribe::canary_qwen::kSessionCachePositions);
    for (const auto& layer : l.m().weights.layers) {
      // Fatal, because the next checks dereference the pointer.
      ASSERT_NE(layer.gate_up, nullptr);
      EXPECT_EQ(layer.gate_up->ne[0], 32);
      // Gate and up matrices share one tensor, stacked along the second dimension: rows of 32
      // values, 48 rows from each, 96 in total. A ggml tensor has a single type, which is why a
      // file whose gate and up types differ is refused.
      EXPECT_EQ(layer.gate_up->ne[1], 2 * 48);
    }
    // The chat turn around the audio, piece by piece.
    const auto& vocab = l.m().vocab;
    // Chat markers are looked up whole as single tokens, while the words between them go through
    // pieces(). The prefix therefore has 1 + 31 = 32 ids, the last one being the space after the
    // colon.
    std::vector<int32_t> prefix = {vocab.find_token("<|im_start|>")};
    for (int32_t id : pieces(vocab, "user\nTranscribe the following: ")) prefix.push_back(id);
    // Closes the user turn and opens the assistant's, so generation starts right after the final
    // newline: 3 ids here and 10 from "assistant\n" make 13.
    std::vector<int32_t> suffix = {vocab.find_token("<|im_end|>")};
    suffix.push_back(vocab.find_token(canary_qwen_test::kNewline));
    suffix.push_back(vocab.find_token("<|im_start|>"));
    for (int32_t id : pieces(vocab, "assistant\n")) suffix.push_back(id);
    EXPECT_EQ(l.m().prompt_prefix, prefix);
    EXPECT_EQ(l.m().prompt_suffix, suffix);
    // Two audio frames take two places between the lists: 32 + 2 + 13 = 47 ids. The first
    // placeholder sits at index 32, directly after the prefix.
    EXPECT_EQ(transcribe::canary_qwen::prompt_ids(l.m(), 2).size(), prefix.size() + 2 + suffix.size());
    EXPECT_EQ(transcribe::canary_qwen::prompt_ids(l.m(), 2)[prefix.size()], vocab.find_token("<|audio|>"));
  }
}

// Loads the same model in three weight types and checks each promotion by its log line, its buffer
// and the resulting tensor types, so that a message without the work, or the work without a
// message, fails.
TEST(CanaryQwenLoad, SixteenBitWeightsArePromotedOnceAtLoad) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(canary_qwen_test::make_models(
      dir.path(), {{"f32", config()}, {"f16", config(R"("type":"F16")")}, {"bf16", config(R"("type":"BF16")")}}));
  struct Case {
    const char* name;
    const char* conv_line;    // or null: no conv promotion
    const char* linear_line;  // or null
  };
  // The six conv weights are pw1_w, dw_w and pw2_w in each of two encoder layers, and they are
  // reported as F16 even for the BF16 file. The linear count adds up as 1 + 2 * 9 + 1 + 1 + 2 * 7
  // = 35. F16 linear weights are left alone, so the f16 case expects no linear line.
  for (const Case& c : {Case{"f32", nullptr, nullptr},
                        Case{"f16", "canary_qwen: promoted 6 F16 conv weights to F32", nullptr},
                        // The stem's output, nine matrices in each of two encoder layers, the
                        // projection, the embedding and seven matrices in each of two decoder layers.
                        Case{"bf16", "canary_qwen: promoted 6 F16 conv weights to F32",
                             "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"}}) {
    SCOPED_TRACE(c.name);
    // Has to exist before the model is opened, because the promotion lines are logged during the
    // load.
    engine_test::LogCapture log;
    canary_qwen_test::Loaded l = canary_qwen_test::open(dir / (std::string(c.name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto& m = l.m();
    // Compares presence with expectation, so it also fails when a line appears in a case that
    // should promote nothing.
    EXPECT_EQ(log.has(TRANSCRIBE_LOG_INFO, "F16 conv weights"), c.conv_line != nullptr);
    if (c.conv_line != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, c.conv_line));
    }
    EXPECT_EQ(m.f16_buffer != nullptr, c.conv_line != nullptr);
    EXPECT_EQ(log.has(TRANSCRIBE_LOG_INFO, "BF16 linear weights"), c.linear_line != nullptr);
    if (c.linear_line != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, c.linear_line));
    }
    EXPECT_EQ(m.bf16_buffer != nullptr, c.linear_line != nullptr);
    for (const auto& layer : m.weights.encoder.layers) {
      for (const ggml_tensor* t : {layer.pw1_w, layer.dw_w, layer.pw2_w, layer.q_w, layer.ff2_w2}) {
        // F32 is accepted everywhere. F16 is accepted only in the f16 case, recognised by a conv
        // line without a linear line, and only for q_w and ff2_w2; the pointer comparisons rule
        // out the three conv weights. In the f32 and bf16 cases all five tensors must be F32.
        EXPECT_TRUE(t->type == GGML_TYPE_F32 || (t->type == GGML_TYPE_F16 && c.linear_line == nullptr &&
                                                  c.conv_line != nullptr && t != layer.pw1_w && t != layer.dw_w &&
                                                  t != layer.pw2_w))
            << ggml_get_name(t) << " " << ggml_type_name(t->type);
      }
      ASSERT_NE(layer.bn_scale, nullptr);
      ASSERT_NE(layer.bn_shift, nullptr);
    }
    // Packed after the promotion: the packed matrices are F32 in the BF16 file.
    for (const auto& layer : m.weights.layers) {
      // The name is turned into a string because comparing two char pointers would compare
      // addresses. Only the f16 file keeps F16 here, as its linear weights are not promoted before
      // packing.
      EXPECT_EQ(layer.gate_up->type, std::string(c.name) == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
  }
}

}  // namespace
}  // namespace engine_canary_qwen_load_test
