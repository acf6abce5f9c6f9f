// Reading and validating the Whisper keys, and binding the tensor catalogue, on in-memory metadata.
#include <functional>

#include <gtest/gtest.h>

#include "gguf.h"
#include "tests/engine/support/log_capture.h"
#include "whisper/hparams.h"
#include "whisper/tensors.h"

namespace engine_whisper_hparams_test {
namespace {

using transcribe::whisper::WhisperHParams;

// Runs the hyperparameter reader and the tensor binder on metadata built in memory, so no model
// file is read. For the reader, a fresh set of accepted keys gets one case's mutation, and the
// returned status, the logged error line and, for some cases, the values read are compared. For
// the binder, a full catalogue of tensor headers is created while the case's edit changes or drops
// entries, and the result is bound against matching hyperparameters. In both loops the log capture
// opens after the metadata is built and before the call under test, so it covers that call alone.
struct Gguf {
  gguf_context* ctx = gguf_init_empty();
  Gguf() {
    // The values must agree with each other, since the validator compares them: both widths are
    // 64, both mel counts 80, and n_fft equals win_length at 400. A mismatch here would make cases
    // fail with a message other than their own. Optional keys such as dither, pad_mode and
    // sot_token_id are left out, so the defaults case sees what the reader fills in.
    const std::pair<const char*, uint32_t> u32[] = {
        {"stt.whisper.encoder.n_layers", 2},        {"stt.whisper.encoder.d_model", 64},
        {"stt.whisper.encoder.n_heads", 4},          {"stt.whisper.encoder.ffn_dim", 256},
        {"stt.whisper.encoder.num_mel_bins", 80},    {"stt.whisper.encoder.max_source_positions", 1500},
        {"stt.whisper.decoder.n_layers", 2},         {"stt.whisper.decoder.d_model", 64},
        {"stt.whisper.decoder.n_heads", 4},          {"stt.whisper.decoder.ffn_dim", 256},
        {"stt.whisper.decoder.max_target_positions", 448}, {"stt.whisper.decoder.vocab_size", 51865},
        {"stt.whisper.decoder_start_token_id", 50258}, {"stt.whisper.no_timestamps_token_id", 50363},
        {"stt.frontend.num_mels", 80},               {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", 400},                 {"stt.frontend.win_length", 400},
        {"stt.frontend.hop_length", 160}};
    for (auto [k, v] : u32) gguf_set_val_u32(ctx, k, v);
    const std::pair<const char*, const char*> str[] = {
        {"stt.whisper.encoder.activation", "gelu"}, {"stt.whisper.decoder.activation", "gelu"},
        {"stt.frontend.type", "mel"},                {"stt.frontend.window", "hann"},
        {"stt.frontend.normalize", "whisper_logmel"}};
    for (auto [k, v] : str) gguf_set_val_str(ctx, k, v);
  }
  ~Gguf() { gguf_free(ctx); }
};

struct Case {
  const char* what;
  // Runs on the complete key set. Setting a key that is already there replaces it, even with
  // another type, which is how a case turns a UINT32 entry into an INT32 one.
  std::function<void(gguf_context*)> mutate;
  // 0 means the metadata is accepted and nothing may be logged. Any other value also requires
  // exactly one error line.
  int status;
  // An empty text on a failing case waives only the comparison of the wording; the line itself
  // must still be logged.
  const char* message;  // the error line, or empty
  // Inspects the values read. Left null where status and log line say enough.
  std::function<void(const WhisperHParams&)> check = nullptr;
};

// Takes the vector by value so that cases can pass a braced list. gguf copies the elements, so the
// storage may go away on return.
void i32_array(gguf_context* c, const char* key, std::vector<int32_t> v) {
  gguf_set_arr_data(c, key, GGUF_TYPE_INT32, v.data(), v.size());
}

// Built on the first call and kept until the process ends, so references to the list stay valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"defaults", [](gguf_context*) {}, 0, "",
       [](const WhisperHParams& hp) {
         EXPECT_EQ(hp.sot_token_id, 50258);  // from decoder_start_token_id
         // -1 marks an id whose key is absent. Token ids start at 0, so it can't be mistaken for
         // one.
         EXPECT_EQ(hp.transcribe_token_id, -1);
         EXPECT_EQ(hp.translate_token_id, -1);
         // The fixture sets no key for this or for the fields checked below, so the expected
         // values are the reader's defaults.
         EXPECT_EQ(hp.fe_pad_mode, "reflect");
         EXPECT_EQ(hp.fe_mel_norm, "slaney");
         // Half the fixture's 16000 Hz sample rate, the highest frequency such audio can hold.
         EXPECT_FLOAT_EQ(hp.fe_f_max, 8000.0f);
         EXPECT_TRUE(hp.fe_center);
         EXPECT_TRUE(hp.tie_word_embeddings);
       }},
      {"own sot and lists",
       [](gguf_context* c) {
         // With its own key present, the sot id no longer follows decoder_start_token_id, which
         // stays at 50258.
         gguf_set_val_u32(c, "stt.whisper.sot_token_id", 50000);
         // 51864 is the last id of a 51865-token vocabulary, so this list touches the upper limit
         // and must still pass. The case with 51865 further down is the first value refused.
         i32_array(c, "stt.whisper.suppress_tokens", {1, 2, 51864});
         i32_array(c, "stt.whisper.begin_suppress_tokens", {220, 50257});
       },
       0, "",
       [](const WhisperHParams& hp) {
         EXPECT_EQ(hp.sot_token_id, 50000);
         EXPECT_EQ(hp.suppress_tokens, (std::vector<int32_t>{1, 2, 51864}));
         EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
       }},
      {"n_layers stored as INT32", [](gguf_context* c) { gguf_set_val_i32(c, "stt.whisper.encoder.n_layers", 2); }, 4,
       ""},
      {"missing vocab size", [](gguf_context* c) { gguf_remove_key(c, "stt.whisper.decoder.vocab_size"); }, 4, ""},
      {"zero heads", [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.encoder.n_heads", 0); }, 4,
       "whisper: encoder hparams must be positive"},
      {"width not divisible", [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.decoder.n_heads", 5); }, 4,
       "whisper: decoder d_model (64) not divisible by n_heads (5)"},
      {"widths differ",
       [](gguf_context* c) {
         // 128 still divides by the decoder's 4 heads, so the divisibility rule passes and the
         // comparison with the encoder's 64 is the one that fails.
         gguf_set_val_u32(c, "stt.whisper.decoder.d_model", 128);
       },
       4, "whisper: encoder d_model (64) != decoder d_model (128); cross-attention would mismatch"},
      {"relu", [](gguf_context* c) { gguf_set_val_str(c, "stt.whisper.decoder.activation", "relu"); }, 4,
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"untied head", [](gguf_context* c) { gguf_set_val_bool(c, "stt.whisper.decoder.tie_word_embeddings", false); },
       4,
       "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
       "catalog)"},
      {"start id of 2^31", [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.decoder_start_token_id", 1u << 31); },
       4, "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
      {"win 400 with n_fft 512 fails before the mel rule",
       [](gguf_context* c) {
         // Two rules are broken at once: 400 against 512 for the window, and 128 against 80 for
         // the mel bins. As one error line is expected, the case fixes the order of the checks as
         // well as their wording.
         gguf_set_val_u32(c, "stt.frontend.n_fft", 512);
         gguf_set_val_u32(c, "stt.frontend.num_mels", 128);
       },
       4, "whisper: frontend win_length (400) != n_fft (512); only full-length window is supported"},
      {"mel bins differ", [](gguf_context* c) { gguf_set_val_u32(c, "stt.frontend.num_mels", 128); }, 4,
       "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
      {"hann_symmetric", [](gguf_context* c) { gguf_set_val_str(c, "stt.frontend.window", "hann_symmetric"); }, 4,
       "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"normalize per_feature", [](gguf_context* c) { gguf_set_val_str(c, "stt.frontend.normalize", "per_feature"); },
       4, "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
      {"constant padding", [](gguf_context* c) { gguf_set_val_str(c, "stt.frontend.pad_mode", "constant"); }, 4,
       "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
      {"not centred", [](gguf_context* c) { gguf_set_val_bool(c, "stt.frontend.center", false); }, 4,
       "whisper: non-centered STFT is not supported"},
      {"dither 0", [](gguf_context* c) { gguf_set_val_f32(c, "stt.frontend.dither", 0.0f); }, 0, ""},
      {"dither -0", [](gguf_context* c) { gguf_set_val_f32(c, "stt.frontend.dither", -0.0f); }, 0, ""},
      {"dither 1e-5", [](gguf_context* c) { gguf_set_val_f32(c, "stt.frontend.dither", 1e-5f); }, 4,
       "whisper: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)"},
      {"dither as a string", [](gguf_context* c) { gguf_set_val_str(c, "stt.frontend.dither", "0"); }, 4,
       "whisper: KV stt.frontend.dither has wrong type"},
      {"transcribe id as INT32", [](gguf_context* c) { gguf_set_val_i32(c, "stt.whisper.transcribe_token_id", 5); }, 4,
       "whisper: KV stt.whisper.transcribe_token_id has wrong type"},
      {"suppress list of UINT32",
       [](gguf_context* c) {
         // The values would be fine as INT32. The element type alone gets the list refused, so
         // unsigned arrays are not converted.
         const uint32_t v[] = {1, 2};
         gguf_set_arr_data(c, "stt.whisper.suppress_tokens", GGUF_TYPE_UINT32, v, 2);
       },
       4, "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      // Ids index the embedding and the logits, so each must name a token of the vocabulary.
      {"start id past the vocabulary",
       [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.decoder_start_token_id", 51865); }, 4,
       "whisper: stt.whisper.decoder_start_token_id=51865 is outside the vocabulary (vocab_size=51865)"},
      {"sot past the vocabulary", [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.sot_token_id", 60000); }, 4,
       "whisper: stt.whisper.sot_token_id=60000 is outside the vocabulary (vocab_size=51865)"},
      {"translate id past the vocabulary",
       [](gguf_context* c) { gguf_set_val_u32(c, "stt.whisper.translate_token_id", 99999); }, 4,
       "whisper: stt.whisper.translate_token_id=99999 is outside the vocabulary (vocab_size=51865)"},
      {"suppress id past the vocabulary",
       [](gguf_context* c) { i32_array(c, "stt.whisper.suppress_tokens", {1, 51865}); }, 4,
       "whisper: stt.whisper.suppress_tokens holds 51865, outside the vocabulary (vocab_size=51865)"},
      {"negative begin-suppress id",
       [](gguf_context* c) { i32_array(c, "stt.whisper.begin_suppress_tokens", {-3}); }, 4,
       "whisper: stt.whisper.begin_suppress_tokens holds -3, outside the vocabulary (vocab_size=51865)"},
      {"timestamps that do not fit",
       [](gguf_context* c) {
         // The range rule needs this capability, because only then must the timestamp tokens
         // exist. They follow no_timestamps_token_id and number 1501, for 0.00 to 30.00 s in steps
         // of 0.02 s. With 50364 they span 50365..51865, one past the last id 51864. The fixture's
         // 50363 gives 50364..51864, which fits exactly.
         gguf_set_val_bool(c, "stt.capability.timestamps", true);
         gguf_set_val_u32(c, "stt.whisper.no_timestamps_token_id", 50364);
       },
       4, "whisper: timestamp tokens 50365..51865 do not fit the vocabulary (vocab_size=51865)"},
      {"timestamps that just fit", [](gguf_context* c) { gguf_set_val_bool(c, "stt.capability.timestamps", true); }, 0,
       ""},
  };
  return list;
}

TEST(WhisperHParams, ReadAndValidate) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // A new context for each case keeps one mutation from reaching the next.
    Gguf g;
    c.mutate(g.ctx);
    // Opened after the mutation, so only lines logged by the reader are counted.
    engine_test::LogCapture log;
    WhisperHParams hp;
    EXPECT_EQ(transcribe::whisper::read_hparams(g.ctx, hp), c.status);
    const auto lines = log.lines();
    if (c.status == 0) {
      // Accepted metadata must be read silently; a warning would fail the case too.
      EXPECT_TRUE(lines.empty());
    } else {
      // An assertion rather than an expectation, since lines[0] is read next. The count also shows
      // that reading stops at the first broken rule instead of listing several.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, TRANSCRIBE_LOG_ERROR);
      if (*c.message != 0) {
        EXPECT_EQ(lines[0].second, c.message);
      }
    }
    if (c.check) c.check(hp);
  }
  // A null context is told apart from bad metadata by its status, 1 instead of 4.
  WhisperHParams hp;
  EXPECT_EQ(transcribe::whisper::read_hparams(nullptr, hp), 1);
}

// A metadata context with the whole catalogue for a 2 + 2 layer model, D 64, V 100.
struct Catalogue {
  ggml_context* ctx = nullptr;
  WhisperHParams hp;
  // The edit is called once for each tensor before it is created. It may change type and shape in
  // place, and returning false leaves the tensor out. Without an edit the whole catalogue is
  // created as F32.
  explicit Catalogue(const std::function<bool(const std::string&, ggml_type&, std::vector<int64_t>&)>& edit = nullptr) {
    // Set directly rather than read from keys, so binding is tested apart from the reader. The
    // numbers must match the literal shapes below: vocab_size 100, for example, is the second
    // dimension of the token embedding.
    hp.enc_n_layers = hp.dec_n_layers = 2;
    hp.enc_d_model = hp.dec_d_model = 64;
    hp.enc_ffn_dim = hp.dec_ffn_dim = 256;
    hp.num_mel_bins = 80;
    hp.max_source_positions = 1500;
    hp.max_target_positions = 448;
    hp.vocab_size = 100;
    hp.fe_n_fft = 400;
    // Room for 200 tensor headers and no data, because no_alloc is true. The catalogue needs 13 +
    // 3 × 15 + 2 × 24 = 106, so more entries can be added before this has to grow.
    ggml_init_params p{ggml_tensor_overhead() * 200, nullptr, true};
    ctx = ggml_init(p);
    // Shapes are in ggml order, with the innermost dimension first: {64, 100} is 100 rows of 64
    // values. The filter bank's 201 is the number of bins of a 400-point transform, 400 / 2 + 1.
    std::vector<std::pair<std::string, std::vector<int64_t>>> all = {
        {"frontend.mel_filterbank", {201, 80}}, {"frontend.window", {400}},  {"enc.conv.0.weight", {3, 80, 64}},
        {"enc.conv.0.bias", {64}},              {"enc.conv.1.weight", {3, 64, 64}}, {"enc.conv.1.bias", {64}},
        {"enc.pos_emb.weight", {64, 1500}},     {"enc.final_norm.weight", {64}}, {"enc.final_norm.bias", {64}},
        {"dec.token_embd.weight", {64, 100}},   {"dec.pos_emb.weight", {64, 448}}, {"dec.final_norm.weight", {64}},
        {"dec.final_norm.bias", {64}}};
    for (int i = 0; i < 3; ++i) {  // one block more than the model has: ignored
      const std::string e = "enc.blocks." + std::to_string(i) + ".";
      for (const char* n : {"norm_attn.weight", "norm_attn.bias", "attn.q.bias", "attn.v.bias", "attn.out.bias",
                            "norm_ffn.weight", "norm_ffn.bias", "ffn.fc2.bias"}) {
        all.push_back({e + n, {64}});
      }
      // The key projection has a weight but no bias, so attn.k is missing from the bias names
      // above. The decoder's two attentions follow the same pattern.
      for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) all.push_back({e + n, {64, 64}});
      // The first layer widens 64 to 256 and the second narrows it back, so fc1's bias has 256
      // entries while fc2's has 64.
      all.push_back({e + "ffn.fc1.weight", {64, 256}});
      all.push_back({e + "ffn.fc1.bias", {256}});
      all.push_back({e + "ffn.fc2.weight", {256, 64}});
    }
    // A decoder block has two attentions, self and cross, and a norm for each, which makes 24
    // tensors against the encoder's 15.
    for (int i = 0; i < 2; ++i) {
      const std::string d = "dec.blocks." + std::to_string(i) + ".";
      for (const char* n : {"norm_self.weight", "norm_self.bias", "self_attn.q.bias", "self_attn.v.bias",
                            "self_attn.out.bias", "norm_cross.weight", "norm_cross.bias", "cross_attn.q.bias",
                            "cross_attn.v.bias", "cross_attn.out.bias", "norm_ffn.weight", "norm_ffn.bias",
                            "ffn.fc2.bias"}) {
        all.push_back({d + n, {64}});
      }
      for (const char* n : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                            "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                            "cross_attn.out.weight"}) {
        all.push_back({d + n, {64, 64}});
      }
      all.push_back({d + "ffn.fc1.weight", {64, 256}});
      all.push_back({d + "ffn.fc1.bias", {256}});
      all.push_back({d + "ffn.fc2.weight", {256, 64}});
    }
    for (auto& [name, ne] : all) {
      ggml_type type = GGML_TYPE_F32;
      // The null test comes first because calling an empty std::function throws.
      if (edit && !edit(name, type, ne)) continue;
      // The number of dimensions is taken from the edited shape, so an edit can also change the
      // rank, as the two query cases do.
      ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
      ggml_set_name(t, name.c_str());
    }
  }
  ~Catalogue() { ggml_free(ctx); }
};

TEST(WhisperTensors, BindChecksEveryTensor) {
  struct BindCase {
    const char* what;
    std::function<bool(const std::string&, ggml_type&, std::vector<int64_t>&)> edit;
    int status;
    // Looked for within the error lines. Unlike the reader's test, this one doesn't count the
    // lines.
    const char* mentions;
  };
  const BindCase list[] = {
      {"complete", nullptr, 0, ""},
      {"Q8_0 weights, F16 convolutions",
       [](const std::string& n, ggml_type& t, std::vector<int64_t>&) {
         // Matching on the ending keeps the convolution biases at F32.
         if (n.find("conv") != std::string::npos && n.ends_with("weight")) t = GGML_TYPE_F16;
         // "attn." also occurs in self_attn. and cross_attn., so the decoder's matrices are
         // covered. It occurs in norm_attn.weight as well, which the "norm" test keeps at F32.
         // Rows of 64 make two whole Q8_0 blocks of 32.
         if (n.find("attn.") != std::string::npos && n.find("norm") == std::string::npos && n.ends_with("weight")) {
           t = GGML_TYPE_Q8_0;
         }
         return true;
       },
       0, ""},
      {"Q8_0 convolution",
       [](const std::string& n, ggml_type& t, std::vector<int64_t>& ne) {
         // Rows of whole blocks, as a file's must be (ggml asserts on any other in debug builds).
         if (n == "enc.conv.0.weight") {
           t = GGML_TYPE_Q8_0;
           // The shape is now wrong too, as the kernel should be 3 wide. The expected text still
           // names the type, so the type is what must be reported.
           ne[0] = 32;
         }
         return true;
       },
       4, "enc.conv.0.weight\" type mismatch"},
      {"F16 decoder positions",
       [](const std::string& n, ggml_type& t, std::vector<int64_t>&) {
         // F16 is accepted for convolution weights in the case above but not for this table, so
         // the allowed types depend on the tensor.
         if (n == "dec.pos_emb.weight") t = GGML_TYPE_F16;
         return true;
       },
       4, "dec.pos_emb.weight"},
      {"query of [D, D, 1, 1]",
       [](const std::string& n, ggml_type&, std::vector<int64_t>& ne) {
         // Trailing dimensions of 1 don't change the shape, so a tensor created with four
         // dimensions still counts as a D × D matrix.
         if (n == "enc.blocks.0.attn.q.weight") ne = {64, 64, 1, 1};
         return true;
       },
       0, ""},
      {"query of [D, D, 2]",
       [](const std::string& n, ggml_type&, std::vector<int64_t>& ne) {
         // Here the extra dimension doubles the number of elements. Comparing only the first two
         // dimensions would let it through.
         if (n == "enc.blocks.0.attn.q.weight") ne = {64, 64, 2};
         return true;
       },
       4, "enc.blocks.0.attn.q.weight"},
      {"no window", [](const std::string& n, ggml_type&, std::vector<int64_t>&) { return n != "frontend.window"; }, 4,
       "frontend.window"},
      {"a decoder block short",
       [](const std::string& n, ggml_type&, std::vector<int64_t>&) { return !n.starts_with("dec.blocks.1."); }, 4,
       "dec.blocks.1.norm_self.weight"},
  };
  for (const BindCase& c : list) {
    SCOPED_TRACE(c.what);
    Catalogue cat(c.edit);
    engine_test::LogCapture log;
    transcribe::whisper::WhisperTensors t;
    EXPECT_EQ(transcribe::whisper::bind_tensors(cat.ctx, cat.hp, t), c.status);
    if (c.status == 0) {
      // The catalogue holds three encoder blocks, so a count of 2 shows that the hyperparameters
      // decide how many are bound.
      EXPECT_EQ(t.enc_blocks.size(), 2u);
      // Looks into the last block, to show that binding went beyond the first one.
      EXPECT_NE(t.dec_blocks[1].fc2_b, nullptr);
      EXPECT_NE(t.window, nullptr);
    } else {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.mentions));
    }
  }
}

}  // namespace
}  // namespace engine_whisper_hparams_test
