// SenseVoice loading: every refusal of a damaged file with its one error line, and what a good file
// loads as (capabilities, variant, the front end built from the file's CMVN).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensevoice/model.h"
#include "tests/engine/sensevoice/sensevoice_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_sensevoice_load_test {
namespace {

using sensevoice_test::config;

// Builds small toy models from JSON fragments, loads them and checks what the loader answers. A
// damaged case pairs a fragment with the exact line its load must log; the fragments go through
// the set helpers or are written out by hand, and one call generates the whole batch of files
// before the first load. Each file is then loaded under its own log capture, which has to exist
// before the load starts. The second test takes the same path with valid fragments and looks
// inside the loaded model instead of the log.
struct Case {
  // Serves as the GGUF file's stem and as the trace label, so it must be unique among the cases
  // and usable in a file name.
  const char* name;
  // One or more members of a JSON object without the outer braces, ready to be spliced into the
  // model description.
  std::string extra;
  const char* message;  // the error line
};

// The value is pasted in as raw JSON: set("k", "int32", "3") gives
// "kv_override":{"k":["int32",3]}. A second call would repeat the kv_override key, so a case that
// overrides two keys has to write the object out itself, as lfr_window_huge does.
std::string set(const char* key, const char* type, const std::string& value) {
  return std::string(R"("kv_override":{")") + key + R"(":[")" + type + R"(",)" + value + "]}";
}
// Takes a long long so that 0x80000000 arrives as 2147483648 and not as a negative int.
std::string set_u32(const char* key, long long value) { return set(key, "uint32", std::to_string(value)); }
// Adds the JSON quotes but escapes nothing, so the value must not contain quotes or backslashes.
std::string set_str(const char* key, const char* value) { return set(key, "string", std::string("\"") + value + "\""); }

// The status is the same for each refusal, so only the logged line tells which check stopped the
// load.
TEST(SenseVoiceLoad, EveryDamagedFileIsRefusedWithItsMessage) {
  // Apart from its one fault a case has to pass the checks that come earlier, or another line
  // would be logged. That is why lfr_window_huge also moves d_input: 8 mels × 65 = 520 keeps the
  // width check content, and the load gets as far as the filter bank's limit of 64.
  const Case cases[] = {
      {"one_block", set_u32("stt.sensevoice.encoder.n_blocks", 1),
       "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=32 d_input=56 n_heads=4 d_ff=64 kernel=5 — "
       "kernel must be positive and odd)"},
      {"even_kernel", set_u32("stt.sensevoice.encoder.kernel_size", 10),
       "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=32 d_input=56 n_heads=4 d_ff=64 kernel=10 — "
       "kernel must be positive and odd)"},
      {"no_heads", set_u32("stt.sensevoice.encoder.n_heads", 0),
       "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=32 d_input=56 n_heads=0 d_ff=64 kernel=5 — "
       "kernel must be positive and odd)"},
      {"heads_do_not_divide", set_u32("stt.sensevoice.encoder.n_heads", 3),
       "sensevoice: encoder d_model (32) not divisible by n_heads (3)"},
      {"layers_past_bound", set_u32("stt.sensevoice.encoder.n_blocks", 1 << 30),
       "sensevoice: encoder n_blocks (1073741824) and tp_blocks (2) must be at most 512"},
      {"hop_zero", set_u32("stt.frontend.hop_length", 0), "sensevoice: frontend dimensions must be positive"},
      {"lfr_shift_zero", set_u32("stt.frontend.lfr_n", 0), "sensevoice: frontend dimensions must be positive"},
      {"lfr_window_zero", set_u32("stt.frontend.lfr_m", 0), "sensevoice: frontend dimensions must be positive"},
      {"input_width", set_u32("stt.sensevoice.encoder.d_input", 400),
       "sensevoice: encoder d_input (400) must equal num_mels (8) × lfr_m (7) = 56"},
      {"attention", set_str("stt.sensevoice.encoder.attention_type", "rel_pos"),
       "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
      {"frontend_type", set_str("stt.frontend.type", "mel"),
       "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window", set_str("stt.frontend.window", "hann"),
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"normalize", set_str("stt.frontend.normalize", "none"),
       "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      {"fbank_style", set_str("stt.frontend.fbank_style", "povey"),
       "sensevoice: unsupported fbank_style \"povey\" (only \"kaldi_htk\" is implemented)"},
      {"prompt_row_past_table", set_u32("stt.sensevoice.special.woitn", 16),
       "sensevoice: stt.sensevoice.special.woitn (16) is not a row of enc.embed.weight (0..15)"},
      {"language_row_past_table", set_u32("stt.sensevoice.special.lang_ko", 4000000),
       "sensevoice: stt.sensevoice.special.lang_ko (4000000) is not a row of enc.embed.weight (0..15)"},
      {"lfr_window_huge",
       R"("kv_override":{"stt.frontend.lfr_m":["uint32",65],"stt.sensevoice.encoder.d_input":["uint32",520]})",
       "sensevoice: filter-bank front end: lfr_m must be 1 to 64 (got 65)"},
      {"window_huge", set_u32("stt.frontend.win_length", 70000),
       "sensevoice: filter-bank front end: frame_length must be 1 to 65536 (got 70000)"},
      {"width_out_of_range", set_u32("stt.sensevoice.encoder.d_model", 0x80000000),
       "sensevoice: stt.sensevoice.encoder.d_model value 2147483648 is out of range"},
      {"no_dither", R"("drop_kv":["stt.frontend.dither"])",
       "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"blocks_signed", set("stt.sensevoice.encoder.n_blocks", "int32", "3"),
       "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
      {"no_itn_row", R"("drop_kv":["stt.sensevoice.special.withitn"])",
       "sensevoice: required KV \"stt.sensevoice.special.withitn\" missing or wrong type"},
      {"normalize_before_text", set_str("stt.sensevoice.encoder.normalize_before", "yes"),
       "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
      {"head_of_another_vocabulary", R"("resize":{"ctc.head.weight":[32,34]})",
       "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=35, got 34"},
      {"short_cmvn", R"("resize":{"frontend.cmvn.scale":[50]})",
       "sensevoice: tensor \"frontend.cmvn.scale\" shape mismatch: expected ne[0]=56, got 50"},
      {"short_prompt_table", R"("resize":{"enc.embed.weight":[56,15]})",
       "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"no_memory_kernel", R"("drop_tensors":["enc.tp_encoders.1.attn.fsmn.weight"])",
       "sensevoice: missing tensor \"enc.tp_encoders.1.attn.fsmn.weight\""},
      {"no_first_layer_norm", R"("drop_tensors":["enc.encoders0.0.norm_attn.bias"])",
       "sensevoice: missing tensor \"enc.encoders0.0.norm_attn.bias\""},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The name given here becomes the file name, which the loop below rebuilds as name + ".gguf".
  for (const Case& c : cases) models.emplace_back(c.name, config(c.extra));
  ASSERT_TRUE(sensevoice_test::make_models(dir.path(), models));
  for (const Case& c : cases) {
    // Several cases expect the same line, such as the three with a zero front-end dimension, so a
    // failure needs the case name to be traceable.
    SCOPED_TRACE(c.name);
    // Created before the load, which logs while Loaded is constructed, and anew for each case so
    // that a line from an earlier case cannot satisfy this one.
    engine_test::LogCapture capture;
    sensevoice_test::Loaded l(dir.path() / (std::string(c.name) + ".gguf"));
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(l.model, nullptr);
    // The lambda after the stream operator runs only when the check fails; it lists the captured
    // lines with their levels.
    EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, c.message)) << [&] {
      std::string all;
      for (const auto& [level, line] : capture.lines()) all += std::to_string(level) + " " + line + "\n";
      return all;
    }();
  }
}

TEST(SenseVoiceLoad, AGoodFileLoadsWithTheFamilysCapabilitiesAndItsOwnCmvn) {
  vorsaline::testing::TempDir dir;
  // The no_tp fragment joins two members with a comma: the stack's size set to 0 and one of its
  // tensors removed. With the usual two blocks a lost tensor of that stack is refused, as
  // no_memory_kernel shows, so this load succeeds only if the loader skips the stack.
  ASSERT_TRUE(sensevoice_test::make_models(
      dir.path(), {{"plain", config()},
                   {"no_tp", config(set_u32("stt.sensevoice.encoder.tp_blocks", 0) + R"(,"drop_tensors":[)"
                                    R"("enc.tp_encoders.0.attn.fsmn.weight"])")},
                   {"named", config(set_str("stt.variant", "sensevoice-test"))}}));
  sensevoice_test::Loaded plain(dir.path() / "plain.gguf");
  ASSERT_EQ(plain.status, TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_model_arch_string(plain.model), "sensevoice");
  EXPECT_STREQ(transcribe_model_variant_string(plain.model), "sensevoice-small");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(plain.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000);
  // The same 30 s beyond which a run logs its warning about long audio.
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_TRUE(transcribe_model_supports(plain.model, 3));
  EXPECT_TRUE(transcribe_model_supports(plain.model, TRANSCRIBE_FEATURE_ITN));
  EXPECT_FALSE(transcribe_model_supports(plain.model, TRANSCRIBE_FEATURE_PNC));

  // A static_cast checks nothing at run time; it relies on the load having produced a
  // SenseVoiceModel.
  const auto& m = *static_cast<const transcribe::sensevoice::SenseVoiceModel*>(plain.model);
  EXPECT_EQ(m.hparams.vocab_size, 35);
  ASSERT_NE(m.fbank, nullptr);
  const transcribe::KaldiFbankConfig& fc = m.fbank->config();
  EXPECT_TRUE(fc.apply_cmvn);
  // 8 mel bands × 7 stacked frames = 56 values in a row.
  EXPECT_EQ(fc.out_dim, 56);
  EXPECT_EQ(fc.lfr_m, 7);
  // With a window of 7 and a step of 6, neighbouring rows share one frame.
  EXPECT_EQ(fc.lfr_n, 6);
  std::vector<float> shift(56);
  // Tensor data is read through ggml because it belongs to a backend buffer; 56 floats are 224
  // bytes. The comparison is exact since the front end should hold the file's values unchanged.
  ggml_backend_tensor_get(m.tensors.cmvn_shift, shift.data(), 0, shift.size() * sizeof(float));
  EXPECT_EQ(fc.cmvn_shift, shift);

  // A model without the further stack: tp_blocks 0 asks for none of its tensors.
  sensevoice_test::Loaded no_tp(dir.path() / "no_tp.gguf");
  EXPECT_EQ(no_tp.status, TRANSCRIBE_STATUS_OK);
  sensevoice_test::Loaded named(dir.path() / "named.gguf");
  ASSERT_EQ(named.status, TRANSCRIBE_STATUS_OK);
  // The string set under stt.variant comes back as the model's variant.
  EXPECT_STREQ(transcribe_model_variant_string(named.model), "sensevoice-test");

  // A session is for SenseVoice models only.
  transcribe_model other;
  // Starts as null so that the last check can show that a refused call hands out no session.
  transcribe_session* s = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // Calls the family's own entry point with a bare base-class model, which must be turned away
  // before anything is read from it as a SenseVoiceModel.
  EXPECT_EQ(transcribe::sensevoice::session_init(&other, sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace engine_sensevoice_load_test
