// Loading Granite Speech files: what a good file advertises, and every refusal of the loader with
// its message, from a table of mutated fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite/model.h"
#include "granite/run.h"
#include "tests/engine/granite/granite_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_load_test {
namespace {

using granite_test::config;
using granite_test::override;

// Four small models are written by one run of the tool and opened on the CPU: one with a separate
// output head, one with a tied head and no speaker support, and two whose prompt has to fall back
// to the plain form.
TEST(GraniteLoad, AdvertisesItsCapabilities) {
  // Declared before the Loaded objects, so it is destroyed after them and the directory outlives
  // the models opened from it.
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(granite_test::make_models(
      dir.path(), {{"base", config()},
                   {"tied", config(R"("tie":true,"variant":"granite-speech-4.1-2b","speakers":false)")},
                   {"roles_missing", config(R"("rename":{"<|start_of_role|>":"<|sor|>"})")},
                   {"template_number", override("tokenizer.chat_template", "uint32", "7")}}));
  granite_test::Loaded base = granite_test::open(dir / "base.gguf");
  // ASSERT stops the test here, because the checks below reach into the model through m(), which
  // needs a successful load.
  ASSERT_EQ(base.status, TRANSCRIBE_STATUS_OK);
  const auto& m = base.m();
  EXPECT_EQ(m.variant, "granite-speech");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_EQ(m.caps.translate, 1);
  EXPECT_NE(m.features & transcribe::kFamilyFeatureBit, 0u);
  // The speaker feature depends on the file: the base model reports it, and the one written with
  // "speakers":false below does not.
  EXPECT_TRUE(transcribe_model_supports(base.model.get(), TRANSCRIBE_FEATURE_DIARIZATION));
  // 6 × 160 × ((4096 − 320) / 3) × 2000 / 16000
  EXPECT_EQ(m.caps.max_audio_ms, 150960);
  // Compares with the vocabulary's own lookup and not with a fixed number, so the test doesn't
  // depend on where the tool places the piece.
  EXPECT_EQ(m.special.start_of_role, m.vocab.find_token("<|start_of_role|>"));
  // An untied model has an output matrix of its own. In the tied one below this pointer is null.
  EXPECT_NE(m.weights.output, nullptr);
  // The size is asserted before indexing. Index 2 is the last of the three encoder blocks and
  // dec[1] the last of the two decoder layers, so a loader that stopped early would show up here.
  ASSERT_EQ(m.weights.enc.size(), 3u);
  EXPECT_NE(m.weights.enc[2].bn_scale, nullptr);
  EXPECT_NE(m.weights.dec[1].gate_up, nullptr);

  granite_test::Loaded tied = granite_test::open(dir / "tied.gguf");
  ASSERT_EQ(tied.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(tied.m().variant, "granite-speech-4.1-2b");
  EXPECT_EQ(tied.m().weights.output, nullptr);
  // Tying is a matter of pointers: the decoder stack's output is the very tensor used for the
  // token embeddings, not a second copy.
  EXPECT_EQ(tied.m().stack.output, tied.m().weights.token_embd);
  EXPECT_FALSE(transcribe_model_supports(tied.model.get(), TRANSCRIBE_FEATURE_DIARIZATION));

  // Without role markers, or with a template that is no text, the plain prompt serves.
  for (const char* name : {"roles_missing", "template_number"}) {
    // A missing role marker or an unusable template is not a load error; the status has to stay OK
    // and only the prompt changes.
    granite_test::Loaded l = granite_test::open(dir / (std::string(name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << name;
    std::vector<int32_t> prefix, suffix, user;
    const transcribe_run_params p = granite_test::params();
    ASSERT_EQ(transcribe::granite::build_prompt_tokens(l.m(), &p, prefix, suffix), TRANSCRIBE_STATUS_OK) << name;
    // The expected ids come from the loaded model's own vocabulary, so the comparison holds for
    // whatever ids the fixture gives these characters.
    l.m().vocab.encode("USER: ", user);
    EXPECT_EQ(prefix, user) << name;
  }
  // The temporary model lives until the end of the full expression, so the reference from m()
  // stays valid during the comparison.
  EXPECT_EQ(granite_test::open(dir / "roles_missing.gguf").m().special.start_of_role, -1);
  EXPECT_TRUE(granite_test::open(dir / "template_number.gguf").m().chat_template.empty());
}

// Each row changes one thing in a model that otherwise loads. The window row, for example, sets 8
// against a rate of 2, and 8 / 2 = 4 is not a multiple of 3. The missing head is an error because
// these models are not tied, and the gate row retypes one of two tensors that have to share a
// type.
TEST(GraniteLoad, RefusesWithItsMessages) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    const char* message;
  } cases[] = {
      {"no_pad", config(R"("rename":{"<|pad|>":"<|padding|>"})"), "granite: tokenizer missing required piece \"<|pad|>\""},
      {"no_audio", config(R"("rename":{"<|audio|>":"<|sound|>"})"),
       "granite: tokenizer missing required piece \"<|audio|>\""},
      {"vocab_size", override("stt.granite.decoder.vocab_size", "uint32", "300"),
       "granite: tokenizer vocab (272) != decoder vocab_size (300)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "granite: tokenizer has no eos_token_id"},
      {"missing_key", config(R"("drop_kv":["stt.granite.window_size"])"), "stt.granite.window_size"},
      {"cat_wrong_type", override("stt.granite.encoder.cat_hidden_layers", "uint32", "2"),
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"cat_past_the_blocks", override("stt.granite.encoder.cat_hidden_layers", "int32_array", "[4]"),
       "granite: cat_hidden_layers entry 4 out of range [1, 3]"},
      {"window_ratio", override("stt.granite.window_size", "uint32", "8"),
       "granite: window_size / downsample_rate (8 / 2 = 4) is not a multiple of the 3 query rows"},
      {"logits_zero", override("stt.granite.decoder.logits_scaling", "float32", "0.0"),
       "granite: decoder multipliers must be > 0 (emb=1, logits=0, attn=1, residual=1)"},
      {"missing_kv", config(R"("drop_tensors":["enc.blocks.1.attn.kv.weight"])"), "enc.blocks.1.attn.kv.weight"},
      {"missing_head", config(R"("drop_tensors":["dec.output.weight"])"), "dec.output.weight"},
      {"bias_retyped", config(R"("retype":{"enc.input_linear.bias":"F16"})"), "enc.input_linear.bias"},
      {"gate_up_types", config(R"("retype":{"dec.blocks.1.ffn.gate.weight":"F16"})"),
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
      {"query_rows", config(R"("drop_tensors":["proj.query"])"), "proj.query"},
  };
  std::vector<std::pair<std::string, std::string>> models;
  // The case name doubles as the model's name, so names have to be unique within the table and
  // usable in a file name.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // All the models are written in one go, before any is loaded; if that fails, the assertion ends
  // the test, since the refusals would then say nothing about the loader.
  ASSERT_TRUE(granite_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, granite_test::load);
}

}  // namespace
}  // namespace engine_granite_load_test
