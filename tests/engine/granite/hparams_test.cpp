// The Granite hyper-parameters: every check of the reader with its message, from a table of
// mutations of one valid set of keys, and the longest audio the decoder holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gguf.h"
#include "granite/hparams.h"
#include "tests/engine/support/log_capture.h"

namespace engine_granite_hparams_test {
namespace {

namespace gr = transcribe::granite;

using Mutation = std::function<void(gguf_context*)>;

// Every value goes in as a 32-bit unsigned entry, so this serves integer keys alone; strings,
// floats and arrays have their own calls below. Setting a key that already exists replaces it,
// which the mutations rely on.
void set_ints(gguf_context* g, std::initializer_list<std::pair<const char*, uint32_t>> keys) {
  for (const auto& [k, v] : keys) gguf_set_val_u32(g, k, v);
}

// A small model's keys: 4 encoder blocks of 16 (2 heads of 8), block 2 captured; 2 Q-Former layers
// of 12; 2 decoder layers of 16 (4 heads, 2 of keys and values).
gguf_context* keys(const Mutation& mutate) {
  // The caller owns the returned context and has to release it with gguf_free, as read() does.
  gguf_context* g = gguf_init_empty();
  // These values satisfy the encoder checks together: 2 heads * 8 = hidden 16, the kernel of 3 is
  // odd, and context_size 5 is within max_pos_emb 10. A change to one of them can trip a check
  // that another case means to test.
  set_ints(g, {{"stt.granite.encoder.n_layers", 4}, {"stt.granite.encoder.hidden", 16},
               {"stt.granite.encoder.n_heads", 2}, {"stt.granite.encoder.head_dim", 8},
               {"stt.granite.encoder.input_dim", 16}, {"stt.granite.encoder.output_dim", 6},
               {"stt.granite.encoder.feedforward_mult", 2}, {"stt.granite.encoder.conv_kernel_size", 3},
               {"stt.granite.encoder.conv_expansion", 2}, {"stt.granite.encoder.max_pos_emb", 10},
               {"stt.granite.encoder.context_size", 5}});
  // One captured block doubles the width handed to the projector: 16 * (1 + 1) = 32, which is the
  // encoder_hidden_size set below. The list and that width have to change together.
  const int32_t cat[] = {2};
  gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 1);
  // The projector's hidden size has to divide by its heads: 12 / 3 = 4.
  set_ints(g, {{"stt.granite.projector.n_layers", 2}, {"stt.granite.projector.hidden", 12},
               {"stt.granite.projector.intermediate", 24}, {"stt.granite.projector.n_heads", 3},
               {"stt.granite.projector.encoder_hidden_size", 32}, {"stt.granite.projector.cross_attn_frequency", 1}});
  gguf_set_val_str(g, "stt.granite.projector.hidden_act", "gelu");
  gguf_set_val_f32(g, "stt.granite.projector.layer_norm_eps", 1e-12f);
  gguf_set_val_u32(g, "stt.granite.projector.max_pos_emb", 2048);
  gguf_set_val_str(g, "stt.granite.projector.position_embedding_type", "absolute");
  // Two relations hold here: 4 heads * head_dim 4 = hidden 16, and 4 heads divide evenly among 2
  // key/value heads.
  set_ints(g, {{"stt.granite.decoder.n_layers", 2}, {"stt.granite.decoder.hidden_size", 16},
               {"stt.granite.decoder.intermediate_size", 24}, {"stt.granite.decoder.n_heads", 4},
               {"stt.granite.decoder.n_kv_heads", 2}, {"stt.granite.decoder.head_dim", 4}});
  gguf_set_val_str(g, "stt.granite.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.granite.decoder.rms_norm_eps", 1e-5f);
  gguf_set_val_f32(g, "stt.granite.decoder.rope_theta", 10000.0f);
  gguf_set_val_u32(g, "stt.granite.decoder.max_position_embeddings", 4096);
  gguf_set_val_u32(g, "stt.granite.decoder.vocab_size", 40);
  // All four multipliers have to be above zero. Their values reappear in the expected refusal
  // messages as 12, 8, 0.0078125 and 0.22, so editing one here means editing those texts too.
  gguf_set_val_f32(g, "stt.granite.decoder.embedding_multiplier", 12.0f);
  gguf_set_val_f32(g, "stt.granite.decoder.logits_scaling", 8.0f);
  gguf_set_val_f32(g, "stt.granite.decoder.attention_multiplier", 0.0078125f);
  gguf_set_val_f32(g, "stt.granite.decoder.residual_multiplier", 0.22f);
  // A window of 15 at rate 5 gives 15 / 5 = 3 query rows, the smallest ratio that passes the check
  // for a multiple of 3.
  set_ints(g, {{"stt.granite.audio_token_id", 3}, {"stt.granite.downsample_rate", 5}, {"stt.granite.window_size", 15}});
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  set_ints(g, {{"stt.frontend.num_mels", 8}, {"stt.frontend.sample_rate", 16000}, {"stt.frontend.n_fft", 512},
               {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160}});
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance");
  for (const char* k : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min"}) {
    gguf_set_val_f32(g, k, 0.0f);
  }
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  // The mutation runs last, over the complete valid set, so it can replace a value, change its
  // type or remove the key. An empty function, which is what nullptr becomes, leaves the set as it
  // is.
  if (mutate) mutate(g);
  return g;
}

// Builds the mutated keys, reads them into hp and frees the context before returning, whatever the
// status. The callers look at hp afterwards, so nothing in it may point into the context. The
// tests expect 0 for success and 4 for a refused set of keys.
int read(const Mutation& mutate, gr::HParams& hp) {
  gguf_context* g = keys(mutate);
  const int s = gr::read_hparams(g, hp);
  gguf_free(g);
  return s;
}

// The lambda outlives this call and copies only the pointer to the key, so the key has to be a
// string literal or something else that lives as long as the mutation. The same holds for f32 and
// for both arguments of str.
Mutation u32(const char* key, uint32_t v) {
  return [=](gguf_context* g) { gguf_set_val_u32(g, key, v); };
}
Mutation f32(const char* key, float v) {
  return [=](gguf_context* g) { gguf_set_val_f32(g, key, v); };
}
Mutation str(const char* key, const char* v) {
  return [=](gguf_context* g) { gguf_set_val_str(g, key, v); };
}
// Sets the list and the projector width in one step, because the reader compares them. For {3, 3}
// the matching width is 16 * (1 + 2) = 48, so that case fails on the repeated entry and not on the
// width. The entries are captured by value and live inside the mutation.
Mutation cat(std::vector<int32_t> entries, uint32_t width) {
  return [=](gguf_context* g) {
    gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, entries.data(), entries.size());
    gguf_set_val_u32(g, "stt.granite.projector.encoder_hidden_size", width);
  };
}
// Applies a and then b, so b wins when both set the same key.
Mutation both(Mutation a, Mutation b) {
  return [=](gguf_context* g) {
    a(g);
    b(g);
  };
}

TEST(GraniteHparams, ReadsTheKeysWithTheirDefaults) {
  gr::HParams hp;
  ASSERT_EQ(read(nullptr, hp), 0);
  // The key set has no stt.variant, tie_word_embeddings, pad_mode, mel_norm or center entry, so
  // the expectations on these fields show the reader's defaults.
  EXPECT_EQ(hp.variant, "");
  EXPECT_EQ(hp.cat_hidden_layers, std::vector<int32_t>{2});
  EXPECT_EQ(hp.prj_encoder_hidden_size, 32);
  EXPECT_FALSE(hp.tie_word_embeddings);
  EXPECT_EQ(hp.pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "htk");
  EXPECT_TRUE(hp.center);
  // 0.0078125 is 1/128, which a float holds exactly.
  EXPECT_FLOAT_EQ(hp.attention_multiplier, 0.0078125f);
  // window_size / downsample_rate = 15 / 5 = 3.
  EXPECT_EQ(gr::queries_per_window(hp), 3);

  gr::HParams tied;
  ASSERT_EQ(read(both(str("stt.variant", "granite-speech-4.1-2b"),
                      [](gguf_context* g) {
                        // The tie flag is stored as a bool. The refusal table shows that the same
                        // key written as a uint32 is turned down.
                        gguf_set_val_bool(g, "stt.granite.decoder.tie_word_embeddings", true);
                        // The capture list is optional. Without it the projector sees the
                        // encoder's last output alone, so the width has to drop to 16 * (1 + 0) =
                        // 16; left at 32, the set would be refused.
                        gguf_remove_key(g, "stt.granite.encoder.cat_hidden_layers");
                        gguf_set_val_u32(g, "stt.granite.projector.encoder_hidden_size", 16);
                      }),
                 tied),
            0);
  EXPECT_EQ(tied.variant, "granite-speech-4.1-2b");
  EXPECT_TRUE(tied.tie_word_embeddings);
  EXPECT_TRUE(tied.cat_hidden_layers.empty());
  // "swish" is SiLU by another name.
  EXPECT_EQ(read(str("stt.granite.decoder.hidden_act", "swish"), tied), 0);
  // A null context gives status 1, distinct from the 4 that bad keys give.
  EXPECT_EQ(gr::read_hparams(nullptr, tied), 1);
}

TEST(GraniteHparams, RefusesWithItsMessages) {
  // Each row breaks the valid set in one respect and keeps related values consistent, so that the
  // intended check is the one that answers. The cat entries 5, 0 and -1 come with width 32 = 16 *
  // (1 + 1), for instance, which satisfies the width check. Rows about a missing key or a wrong
  // scalar type give only the key's name as the text to find. The window of 4 at rate 5 shows that
  // the ratio is an integer division and that a result of 0 is refused, although 0 is
  // arithmetically a multiple of 3.
  const struct {
    const char* name;
    Mutation mutate;
    const char* message;
  } cases[] = {
      {"missing key", [](gguf_context* g) { gguf_remove_key(g, "stt.granite.encoder.context_size"); },
       "stt.granite.encoder.context_size"},
      {"cat list of floats",
       [](gguf_context* g) {
         // A local array is enough, since gguf_set_arr_data copies the elements before the lambda
         // returns.
         const float v[] = {1.0f};
         gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_FLOAT32, v, 1);
       },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"cat list as a number", u32("stt.granite.encoder.cat_hidden_layers", 2),
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"zero encoder value", u32("stt.granite.encoder.conv_expansion", 0), "granite: encoder hparams must be positive"},
      {"even kernel", u32("stt.granite.encoder.conv_kernel_size", 4), "granite: conv_kernel_size (4) must be odd"},
      {"encoder heads", u32("stt.granite.encoder.head_dim", 4),
       "granite: encoder n_heads * head_dim (2 * 4) != hidden (16)"},
      {"context", u32("stt.granite.encoder.context_size", 11), "granite: context_size (11) > max_pos_emb (10)"},
      {"projector width", cat({1, 3}, 32),
       "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) = 48"},
      {"cat entry past the blocks", cat({5}, 32), "granite: cat_hidden_layers entry 5 out of range [1, 4]"},
      {"cat entry 0 captures nothing", cat({0}, 32), "granite: cat_hidden_layers entry 0 out of range [1, 4]"},
      {"cat entry negative", cat({-1}, 32), "granite: cat_hidden_layers entry -1 out of range [1, 4]"},
      {"cat entry twice", cat({3, 3}, 48), "granite: cat_hidden_layers entry 3 listed twice"},
      {"zero projector value", u32("stt.granite.projector.intermediate", 0),
       "granite: projector hparams must be positive"},
      {"projector heads", u32("stt.granite.projector.n_heads", 5),
       "granite: projector hidden (12) not divisible by n_heads (5)"},
      {"projector act", str("stt.granite.projector.hidden_act", "relu"),
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"positions", str("stt.granite.projector.position_embedding_type", "rotary"),
       "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {"zero window", u32("stt.granite.window_size", 0),
       "granite: window_size (0) and downsample_rate (5) must be positive"},
      {"zero downsample", u32("stt.granite.downsample_rate", 0),
       "granite: window_size (15) and downsample_rate (0) must be positive"},
      {"window ratio 2", u32("stt.granite.window_size", 10),
       "granite: window_size / downsample_rate (10 / 5 = 2) is not a multiple of the 3 query rows"},
      {"window under the rate", u32("stt.granite.window_size", 4),
       "granite: window_size / downsample_rate (4 / 5 = 0) is not a multiple of the 3 query rows"},
      {"zero decoder value", u32("stt.granite.decoder.n_kv_heads", 0), "granite: decoder hparams must be positive"},
      {"kv heads", u32("stt.granite.decoder.n_kv_heads", 3), "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder heads", u32("stt.granite.decoder.head_dim", 8),
       "granite: dec n_heads * head_dim (4 * 8) != hidden (16)"},
      {"decoder act", str("stt.granite.decoder.hidden_act", "gelu"),
       "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"logits scaling", f32("stt.granite.decoder.logits_scaling", 0.0f),
       "granite: decoder multipliers must be > 0 (emb=12, logits=0, attn=0.0078125, residual=0.22)"},
      {"negative residual", f32("stt.granite.decoder.residual_multiplier", -1.0f),
       "granite: decoder multipliers must be > 0 (emb=12, logits=8, attn=0.0078125, residual=-1)"},
      {"layer count", both(u32("stt.granite.decoder.n_layers", 100000), u32("stt.granite.projector.n_layers", 1)),
       "granite: encoder, projector and decoder n_layers (4, 1, 100000) must be at most 1024"},
      {"front end", str("stt.frontend.type", "raw"), "granite: unsupported frontend type \"raw\""},
      {"normalize", str("stt.frontend.normalize", "per_feature"),
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"mel norm", str("stt.frontend.mel_norm", "slaney"),
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"variant of another type", u32("stt.variant", 1), "stt.variant"},
      {"tie of another type", u32("stt.granite.decoder.tie_word_embeddings", 1), "tie_word_embeddings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a message logged by an earlier row from satisfying this
    // one.
    engine_test::LogCapture log;
    gr::HParams hp;
    // EXPECT and not ASSERT, so that one wrong row doesn't hide the results of the rows after it.
    EXPECT_EQ(read(c.mutate, hp), 4);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
  }
}

// The limit counts whole windows that fit in the positions left after 320 are set aside. In the
// first row 3776 / 3 = 1258 windows of 15 * 160 = 2400 samples make 3019200, and * 2000 / 16000
// gives 377400 ms. The factor 2000 is 1000 ms times the two mel frames stacked in one row. A
// window of 30 takes 6 query rows, so 629 windows of twice the length give the same result. With
// 322 positions the 2 left over hold no window of 3 rows, hence 0.
TEST(GraniteHparams, LongestAudio) {
  const struct {
    int32_t window, rate, hop, sample_rate, positions;
    int64_t ms;
  } cases[] = {
      // 15 × 160 × ((4096 − 320) / 3) × 2000 / 16000
      {15, 5, 160, 16000, 4096, 377400},
      {30, 5, 160, 16000, 4096, 377400},
      {15, 5, 160, 16000, 320, 0},
      {15, 5, 160, 16000, 322, 0},
      {15, 5, 0, 16000, 4096, 0},
      {15, 5, 160, 0, 4096, 0},
      {15, 0, 160, 16000, 4096, 377400},
      {4, 5, 160, 16000, 4096, 0},
      {0, 5, 160, 16000, 4096, 0},
  };
  for (const auto& c : cases) {
    // Only the five fields that the calculation needs are set; the values skip read_hparams, so
    // zeros that the reader would refuse get here. A zero hop, sample rate or window yields 0
    // without a division by zero, while a zero downsample rate gives the same limit as 3 query
    // rows per window.
    gr::HParams hp;
    hp.window_size = c.window;
    hp.downsample_rate = c.rate;
    hp.hop_length = c.hop;
    hp.sample_rate = c.sample_rate;
    hp.max_position_embeddings = c.positions;
    EXPECT_EQ(gr::max_audio_ms(hp), c.ms) << c.window << " " << c.rate << " " << c.positions;
  }
}

}  // namespace
}  // namespace engine_granite_hparams_test
