/*
 * Fills the hyper-parameter struct from GGUF metadata and rejects a model whose values the rest of
 * the engine cannot run. read_hparams pulls the keys group by group straight into the struct,
 * stops at the first non-zero status, and hands the filled struct to check, whose result becomes
 * its own. The checks are ordered so that later ones can rely on earlier ones, such as positive
 * divisors before a modulo. Two pure helpers derive encoder frame counts and the longest audio
 * from the same numbers.
 */
#include "cohere/hparams.h"

#include <initializer_list>
#include <utility>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::cohere {
namespace {

// Passed to every gguf helper call here; the load_error messages below spell out their own prefix
// instead.
constexpr const char* kTag = "cohere";

// Required u32 keys read in order; the first missing or mistyped one fails.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

int require_f32(const gguf_context* ctx, const char* key, float& out) { return gguf_require_f32(ctx, key, out, kTag); }

int require_string(const gguf_context* ctx, const char* key, std::string& out) {
  return gguf_require_string(ctx, key, out, kTag);
}

// Returns 0 when every value is usable, otherwise the status of the first failed test. It needs
// all fields read beforehand, since several tests compare values from different keys.
int check(const CohereHParams& hp) {
  // This must precede the modulo below, which would divide by zero with no heads.
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
    return load_error("cohere: encoder hparams must be positive");
  }
  // Each head takes an equal slice of the width: 1280 over 8 heads gives 160 channels each, while
  // 1280 over 6 would leave 2 over.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.max_seq_len < 1) {
    return load_error("cohere: decoder hparams must be positive");
  }
  if (hp.dec_hidden % hp.dec_n_heads != 0) {
    return load_error("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden, hp.dec_n_heads);
  }
  // silu and swish are two names for the same function, so both spellings pass.
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
    return load_error("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                hp.activation.c_str());
  }
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
    return load_error("cohere: frontend dimensions must be positive");
  }
  // The window has to fit inside one FFT frame; equal lengths are accepted.
  if (hp.win_length > hp.n_fft) return load_error("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated conjunction so that a NaN in either bound fails too, because every
  // ordered comparison with NaN is false.
  if (!(hp.f_min >= 0.0f && hp.f_max > hp.f_min)) {
    return load_error("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                static_cast<double>(hp.f_max));
  }
  if (hp.frontend_type != "mel") return load_error("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") {
    return load_error("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  }
  if (hp.normalize != "per_feature") {
    return load_error("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.normalize.c_str());
  }
  // A power of two shares no bits with its predecessor: 512 & 511 is 0, but 400 & 399 is 384. Zero
  // would also pass, which is why the positive test comes earlier.
  if ((hp.n_fft & (hp.n_fft - 1)) != 0) return load_error("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
    return load_error("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                hp.pad_mode.c_str());
  }
  // Sizes past any model would only size buffers and loops without bound.
  if (hp.enc_n_layers > kMaxLayers || hp.enc_d_model > kMaxWidth || hp.enc_d_ff > 4 * kMaxWidth ||
      hp.subsampling_channels > kMaxWidth || hp.enc_conv_kernel > kMaxKernel || hp.pos_emb_max_len > kMaxEncoderFrames) {
    return load_error("cohere: encoder hparams exceed the supported sizes");
  }
  // The inner width may reach four times the limit for the hidden width, 65536, as on the encoder
  // side.
  if (hp.dec_n_layers > kMaxLayers || hp.dec_hidden > kMaxWidth || hp.dec_inner > 4 * kMaxWidth ||
      hp.max_seq_len > kMaxPositions) {
    return load_error("cohere: decoder hparams exceed the supported sizes");
  }
  // The graphs are built for these shapes only; anything else would trip the tensor library's
  // assertions in the middle of a run.
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    return load_error("cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.subsampling_factor, hp.num_mels);
  }
  if (hp.enc_d_model % 2 != 0) return load_error("cohere: encoder d_model (%d) must be even", hp.enc_d_model);
  // An odd kernel has a centre tap, so it reaches equally far both ways: 9 covers 4 frames on each
  // side.
  if (hp.enc_conv_kernel % 2 == 0) return load_error("cohere: encoder conv_kernel (%d) must be odd", hp.enc_conv_kernel);
  // Every prompt position and the first decoded one index the position table.
  if (hp.max_seq_len < kPromptLength + 1) {
    return load_error("cohere: decoder max_seq_len (%d) must be at least %d (the prompt and one token)", hp.max_seq_len,
                kPromptLength + 1);
  }
  return 0;
}

}  // namespace

// Non-positive input yields 0 frames. The rounding depends on the factor: up for powers of two,
// down for others.
int64_t encoder_frames(int64_t n, int64_t f) {
  if (n <= 0 || f <= 0) return 0;
  if (f == 1) return n;
  // The shift by log2(f) computes the ceiling of n / f without a division. With f = 8, 800 frames
  // give (799 >> 3) + 1 = 100 and 801 give (800 >> 3) + 1 = 101.
  if ((f & (f - 1)) == 0) return ((n - 1) >> __builtin_ctzll(static_cast<unsigned long long>(f))) + 1;
  // Other factors drop the remainder, so 10 frames by 3 give 3. Values accepted by check never get
  // here, as it admits only a factor of 8.
  return n / f;
}

int64_t max_audio_ms(const CohereHParams& hp) {
  // check sets no lower bound for pos_emb_max_len, so this can return 0 even for accepted
  // parameters.
  if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  // Widening the first operand makes the whole product 64-bit. Multiplying by 1000 before dividing
  // keeps the milliseconds: 5000 x 8 x 160 x 1000 / 16000 is 400000 ms.
  return int64_t{hp.pos_emb_max_len} * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

// Values land in hp as they are read, so use it only after a return of 0; a failure can leave it
// partly filled. The tokenizer fields are not touched here.
int read_hparams(const gguf_context* ctx, CohereHParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = require_ints(ctx, {{"stt.cohere.encoder.n_layers", &hp.enc_n_layers},
                                  {"stt.cohere.encoder.d_model", &hp.enc_d_model},
                                  {"stt.cohere.encoder.n_heads", &hp.enc_n_heads},
                                  {"stt.cohere.encoder.d_ff", &hp.enc_d_ff},
                                  {"stt.cohere.encoder.conv_kernel", &hp.enc_conv_kernel},
                                  {"stt.cohere.encoder.subsampling_factor", &hp.subsampling_factor},
                                  {"stt.cohere.encoder.subsampling_channels", &hp.subsampling_channels},
                                  {"stt.cohere.encoder.pos_emb_max_len", &hp.pos_emb_max_len}})) {
    return s;
  }
  // The last argument is the fallback for an absent key, so older or sparser metadata without this
  // flag means biases are on.
  if (int s = gguf_get_bool_or(ctx, "stt.cohere.encoder.use_bias", hp.use_bias, kTag, true)) return s;
  if (int s = require_ints(ctx, {{"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
                                  {"stt.cohere.decoder.hidden_size", &hp.dec_hidden},
                                  {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
                                  {"stt.cohere.decoder.inner_size", &hp.dec_inner},
                                  {"stt.cohere.decoder.max_seq_len", &hp.max_seq_len}})) {
    return s;
  }
  if (int s = require_string(ctx, "stt.cohere.decoder.activation", hp.activation)) return s;
  if (int s = require_ints(ctx, {{"stt.cohere.decoder_start_token_id", &hp.decoder_start_token_id}})) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.cohere.head.log_softmax", hp.log_softmax, kTag, true)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.cohere.head.tied_weights", hp.tied_weights, kTag, true)) return s;
  if (int s = require_string(ctx, "stt.frontend.type", hp.frontend_type)) return s;
  if (int s = require_ints(ctx, {{"stt.frontend.num_mels", &hp.num_mels},
                                  {"stt.frontend.sample_rate", &hp.sample_rate},
                                  {"stt.frontend.n_fft", &hp.n_fft},
                                  {"stt.frontend.win_length", &hp.win_length},
                                  {"stt.frontend.hop_length", &hp.hop_length}})) {
    return s;
  }
  if (int s = require_string(ctx, "stt.frontend.window", hp.window)) return s;
  if (int s = require_string(ctx, "stt.frontend.normalize", hp.normalize)) return s;
  if (int s = require_f32(ctx, "stt.frontend.dither", hp.dither)) return s;
  if (int s = require_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis)) return s;
  if (int s = require_f32(ctx, "stt.frontend.f_min", hp.f_min)) return s;
  if (int s = require_f32(ctx, "stt.frontend.f_max", hp.f_max)) return s;
  if (int s = gguf_get_string_or(ctx, "stt.frontend.pad_mode", hp.pad_mode, kTag, "reflect")) return s;
  // Runs last so that fallback values, such as the reflect padding, are tested like the ones read
  // from metadata.
  return check(hp);
}

}  // namespace transcribe::cohere
