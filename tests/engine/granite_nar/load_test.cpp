// Loading Granite Speech NAR files: what a good file advertises, the optional keys and head, and
// every refusal of the loader with its message, from a table of mutated fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_nar/model.h"
#include "tests/engine/granite_nar/nar_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_nar_load_test {
namespace {

using granite_nar_test::config;
using granite_nar_test::override;

// Writes small model files with the reference tool, each from a config that adds, replaces or
// drops entries, and loads them on the CPU. The first test takes files that must load and checks
// what the loader derived from them: capabilities, defaults for absent keys, and which weights are
// present. The second goes through a table of broken files and hands it to a shared helper
// together with the load function and the expected messages. Both write all their models in one
// call before opening the first.
TEST(GraniteNarLoad, AdvertisesItsCapabilitiesAndTakesItsOptionalParts) {
  vorsaline::testing::TempDir dir;
  // The variations are chosen so that a default can be told from the file's value. "base" sets the
  // eos key to 5 while the tokenizer says 0. "no_blank_key" is built with blank 4 but lacks the
  // key, so reading 0 shows the fallback. "default_indices" is built for the single index -1, so
  // its tensors fit the list the loader assumes. In "one_block", index 1 is the highest allowed,
  // because positive indices count blocks from 1.
  ASSERT_TRUE(granite_nar_test::make_models(
      dir.path(), {{"base", override("stt.granite_nar.text.eos_id", "uint32", "5")},
                   {"no_blank_key", config(R"("blank":4,"drop_kv":["stt.granite_nar.encoder.bpe_blank_id"])")},
                   {"no_bpe_head", config(R"("bpe":false,"variant":"nar-small")")},
                   {"default_indices",
                    config(R"("indices":[-1],"drop_kv":["stt.granite_nar.encoder.layer_indices"])")},
                   {"one_block", config(R"("layers":1,"indices":[1])")}}));
  granite_nar_test::Loaded base = granite_nar_test::open(dir / "base.gguf");
  ASSERT_EQ(base.status, TRANSCRIBE_STATUS_OK);
  const auto& m = base.m();
  EXPECT_EQ(m.variant, "granite-speech-nar");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_NE(m.features & transcribe::kFamilyFeatureBit, 0u);
  // 6 stacked frames of 20 ms a block, 2 rows each: (4096 − 256) / 2 blocks.
  EXPECT_EQ(m.caps.max_audio_ms, 230400);
  // The tokenizer's end of text wins over the key's.
  EXPECT_EQ(m.hparams.eos_id, granite_nar_test::kEot);
  // The decoder has no output matrix of its own here: the head is the token embedding, the same
  // tensor and not a copy.
  EXPECT_EQ(m.stack.output, m.weights.token_embd);
  EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
  ASSERT_EQ(m.weights.enc.size(), 4u);
  EXPECT_NE(m.weights.enc[3].bn_scale, nullptr);
  // One layer norm for each captured encoder block; the default config captures two.
  EXPECT_EQ(m.weights.layer_norm_w.size(), 2u);

  granite_nar_test::Loaded no_blank = granite_nar_test::open(dir / "no_blank_key.gguf");
  ASSERT_EQ(no_blank.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(no_blank.m().hparams.bpe_blank_id, 0);
  granite_nar_test::Loaded no_bpe = granite_nar_test::open(dir / "no_bpe_head.gguf");
  ASSERT_EQ(no_bpe.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(no_bpe.m().variant, "nar-small");
  // The BPE head is optional, so code that uses this weight has to expect null. That holds only
  // for a file built without the head: the "missing_bpe" case below drops just the tensor and is
  // refused.
  EXPECT_EQ(no_bpe.m().weights.ctc_bpe_w, nullptr);
  // Without the key only the last block is captured, which one projector layer norm takes.
  granite_nar_test::Loaded defaults = granite_nar_test::open(dir / "default_indices.gguf");
  ASSERT_EQ(defaults.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(defaults.m().hparams.layer_indices, std::vector<int32_t>{-1});
  granite_nar_test::Loaded one = granite_nar_test::open(dir / "one_block.gguf");
  EXPECT_EQ(one.status, TRANSCRIBE_STATUS_OK);
}

TEST(GraniteNarLoad, RefusesWithItsMessages) {
  vorsaline::testing::TempDir dir;
  const std::string nar = "stt.granite_nar.";
  // Each case changes one entry of a config that otherwise loads, so the message can be traced to
  // that entry.
  const struct {
    const char* name;
    std::string config;
    // The numbers in a message pair the changed value with the one it has to agree with. In
    // "enc_heads", 4 heads of 8 make 32 against a hidden size of 16; in "block_rate", 7 leaves a
    // remainder when divided by 3. "no_indices_two_layers" reports a length of 1 because the
    // missing list defaults to one index, while the projector still expects two. For 4 blocks, 5
    // and -5 are the first indices outside at either end.
    const char* message;
  } cases[] = {
      {"no_indices_two_layers", config(R"("drop_kv":["stt.granite_nar.encoder.layer_indices"])"),
       "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
      {"llm_dim", override(nar + "projector.llm_dim", "uint32", "64"), "granite_nar: dec_hidden (32) != prj_llm_dim (64)"},
      {"vocab_size", override(nar + "text.vocab_size", "uint32", "300"),
       "granite_nar: tokenizer vocab (272) != dec_vocab_size (300)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "granite_nar: tokenizer has no eos_token_id"},
      {"missing_key", config(R"("drop_kv":["stt.granite_nar.text.rope_theta"])"), "stt.granite_nar.text.rope_theta"},
      {"indices_type", override(nar + "encoder.layer_indices", "uint32", "2"),
       "granite_nar: encoder.layer_indices wrong type"},
      {"zero_window", override(nar + "encoder.bpe_pool_window", "uint32", "0"),
       "granite_nar: encoder hparams must be positive"},
      {"enc_heads", override(nar + "encoder.n_heads", "uint32", "4"),
       "granite_nar: encoder n_heads * head_dim (4 * 8) != hidden (16)"},
      {"context", override(nar + "encoder.context_size", "uint32", "9"), "granite_nar: context_size (9) > max_pos_emb (8)"},
      {"even_kernel", override(nar + "encoder.conv_kernel_size", "uint32", "4"),
       "granite_nar: conv_kernel_size (4) must be odd"},
      {"index_past_end", config(R"("indices":[2,5])"), "granite_nar: layer index 5 outside the 4 encoder blocks"},
      {"index_before_start", config(R"("indices":[-5,2])"), "granite_nar: layer index -5 outside the 4 encoder blocks"},
      {"prj_heads", override(nar + "projector.n_heads", "uint32", "5"),
       "granite_nar: projector hidden (12) not divisible by n_heads (5)"},
      {"block_rate", override(nar + "projector.block_size", "uint32", "7"),
       "granite_nar: projector block_size (7) not divisible by downsample_rate (3)"},
      {"prj_width", override(nar + "projector.encoder_dim", "uint32", "32"),
       "granite_nar: prj_encoder_dim (32) != encoder hidden (16)"},
      {"kv_heads", override(nar + "text.n_kv_heads", "uint32", "3"),
       "granite_nar: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"layer_count", override(nar + "encoder.n_layers", "uint32", "5000"),
       "granite_nar: layer counts (5000, 2, 2, 2) must be at most 1024"},
      {"missing_bpe", config(R"("drop_tensors":["enc.ctc_bpe.weight"])"), "enc.ctc_bpe.weight"},
      {"missing_cross_o", config(R"("drop_tensors":["prj.blocks.1.cross_attn_o.bias"])"), "prj.blocks.1.cross_attn_o.bias"},
      {"missing_positions", config(R"("drop_tensors":["prj.window_positions"])"), "prj.window_positions"},
      {"missing_conv", config(R"("drop_tensors":["enc.blocks.2.conv_depthwise.weight"])"),
       "enc.blocks.2.conv_depthwise.weight"},
  };
  std::vector<std::pair<std::string, std::string>> models;
  // The case name becomes the model's file name, so names in the table must be unique.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(granite_nar_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, granite_nar_test::load);
}

}  // namespace
}  // namespace engine_granite_nar_load_test
