/*
 * Fills one HParams from the metadata of a GGUF file, checks it, and works out from it how much
 * audio the decoder context can hold. Reading goes group by group into the caller's struct, and
 * the first failure ends it. One pass of checks follows when the fields are in, because many rules
 * tie a value of the encoder, adaptor, decoder or front end to one from another group. The model
 * load calls the reader before it binds tensors, so the layer lists and the front end are sized
 * from values that have passed.
 */
#include "funasr_nano/hparams.h"

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kTag = "funasr_nano";

// The documented rules in their order, then those the sizes and the front end need on top.
int check(const HParams& hp) {
  // n_heads is the divisor of the next check, so zero has to be refused here. tp_blocks may be 0,
  // while n_blocks must be at least 2. An odd kernel has a middle tap, so a width of 11 reaches
  // five frames to either side of it.
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 ||
      hp.kernel_size <= 0 || hp.kernel_size % 2 == 0) {
    return load_error(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  }
  // Each head takes an equal slice of d_model: 512 over 4 heads gives 128 each, while 512 over 6
  // would leave a remainder of 2.
  if (hp.d_model % hp.n_heads != 0) {
    return load_error("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  }
  // A low-frame-rate row is lfr_m mel frames laid end to end, so 80 mels and lfr_m 7 need a
  // d_input of 560. The product is taken in 64 bits because two large values from the file could
  // overflow an int before the comparison.
  const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
  if (hp.d_input != stacked) {
    return load_error("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", hp.d_input,
                      hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  }
  if (hp.attention_type != "sanm") {
    return load_error("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
  }
  // The heads together must fill llm_dim exactly, as 16 heads of 64 fill 1024. Zero and negative
  // factors are refused first, since two negative ones could also multiply to a positive width.
  if (hp.ad_n_heads <= 0 || hp.ad_d_head <= 0 || int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim) {
    return load_error("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim, hp.ad_n_heads,
                      hp.ad_d_head);
  }
  if (hp.ad_activation != "relu") {
    return load_error("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                      hp.ad_activation.c_str());
  }
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_error("funasr_nano: decoder hparams must be positive");
  }
  // Each key/value head serves a whole group of query heads: 16 query heads over 8 key/value heads
  // make groups of two. The divisor is known to be positive from the check above.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                      hp.dec_n_kv_heads);
  }
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
    return load_error("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  }
  if (!hp.tie_word_embeddings) {
    return load_error(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  }
  // The adaptor's rows take places among the token embeddings, so both must have the same width.
  if (hp.ad_llm_dim != hp.dec_hidden) {
    return load_error("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim, hp.dec_hidden);
  }
  // build_frontend does not hand type, window, normalize or fbank_style to the front end. Another
  // value in the file would be ignored rather than acted on if it were not refused here.
  if (hp.frontend_type != "kaldi_fbank_lfr") {
    return load_error("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  }
  if (hp.window != "hamming") return load_error("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none") {
    return load_error(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at convert)",
        hp.normalize.c_str());
  }
  if (hp.fbank_style != "kaldi_htk") {
    return load_error("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
  }
  // This family has no statistics for a CMVN to apply.
  if (hp.apply_cmvn) {
    return load_error("funasr_nano: stt.frontend.apply_cmvn is true but the file has no CMVN statistics");
  }
  // The layer lists are sized from these before any tensor is looked up; the adaptor's input is the
  // encoder's output, and the rotation turns dimension i with i + head_dim/2.
  if (hp.n_blocks > kMaxLayers || hp.tp_blocks > kMaxLayers || hp.ad_n_blocks < 0 || hp.ad_n_blocks > kMaxLayers ||
      hp.dec_n_layers > kMaxLayers) {
    return load_error("funasr_nano: layer counts must be at most %d", kMaxLayers);
  }
  if (hp.ad_encoder_dim != hp.d_model) {
    return load_error("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.ad_encoder_dim, hp.d_model);
  }
  if (hp.dec_head_dim % 2 != 0) return load_error("funasr_nano: decoder head_dim (%d) must be even", hp.dec_head_dim);
  if (hp.vocab_size < 1) return load_error("funasr_nano: decoder vocab_size must be positive");
  return 0;
}

}  // namespace

// Each call below pairs keys with the fields that receive their values, and a status other than 0
// goes straight to the caller. hp may then be partly filled and must not be used. The tokenizer
// fields n_vocab, bos_id and eos_id are set afterwards by load.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  const char* tag = kTag;
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.funasr_nano.encoder.n_blocks", &hp.n_blocks},
                                        {"stt.funasr_nano.encoder.tp_blocks", &hp.tp_blocks},
                                        {"stt.funasr_nano.encoder.d_model", &hp.d_model},
                                        {"stt.funasr_nano.encoder.d_input", &hp.d_input},
                                        {"stt.funasr_nano.encoder.n_heads", &hp.n_heads},
                                        {"stt.funasr_nano.encoder.d_ff", &hp.d_ff},
                                        {"stt.funasr_nano.encoder.kernel_size", &hp.kernel_size},
                                        {"stt.funasr_nano.encoder.sanm_shift", &hp.sanm_shift}},
                                       tag)) {
    return s;
  }
  if (int s = gguf_require_strings(ctx, {{"stt.funasr_nano.encoder.attention_type", &hp.attention_type}}, tag)) return s;
  // The boolean keys may be absent, and the last argument is the value used then.
  if (int s = gguf_get_bool_or(ctx, "stt.funasr_nano.encoder.normalize_before", hp.normalize_before, tag, true)) {
    return s;
  }
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.funasr_nano.adaptor.n_blocks", &hp.ad_n_blocks},
                                        {"stt.funasr_nano.adaptor.encoder_dim", &hp.ad_encoder_dim},
                                        {"stt.funasr_nano.adaptor.llm_dim", &hp.ad_llm_dim},
                                        {"stt.funasr_nano.adaptor.pre_ffn_dim", &hp.ad_pre_ffn_dim},
                                        {"stt.funasr_nano.adaptor.block_ffn_dim", &hp.ad_block_ffn_dim},
                                        {"stt.funasr_nano.adaptor.n_heads", &hp.ad_n_heads},
                                        {"stt.funasr_nano.adaptor.d_head", &hp.ad_d_head}},
                                       tag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx, {{"stt.funasr_nano.adaptor.layer_norm_eps", &hp.ad_layer_norm_eps}}, tag)) return s;
  if (int s = gguf_require_strings(ctx, {{"stt.funasr_nano.adaptor.activation", &hp.ad_activation}}, tag)) return s;
  if (int s = gguf_require_u32s_as_i32(ctx, {{"stt.funasr_nano.adaptor.downsample_rate", &hp.ad_downsample_rate}}, tag)) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.funasr_nano.adaptor.use_low_frame_rate", hp.use_low_frame_rate, tag, true)) {
    return s;
  }
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.funasr_nano.decoder.n_layers", &hp.dec_n_layers},
                                        {"stt.funasr_nano.decoder.hidden_size", &hp.dec_hidden},
                                        {"stt.funasr_nano.decoder.intermediate_size", &hp.dec_intermediate},
                                        {"stt.funasr_nano.decoder.n_heads", &hp.dec_n_heads},
                                        {"stt.funasr_nano.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                        {"stt.funasr_nano.decoder.head_dim", &hp.dec_head_dim},
                                        {"stt.funasr_nano.decoder.vocab_size", &hp.vocab_size},
                                        {"stt.funasr_nano.decoder.max_position_embeddings",
                                         &hp.max_position_embeddings}},
                                       tag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx,
                                {{"stt.funasr_nano.decoder.rms_norm_eps", &hp.rms_norm_eps},
                                 {"stt.funasr_nano.decoder.rope_theta", &hp.rope_theta}},
                                tag)) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.funasr_nano.decoder.tie_word_embeddings", hp.tie_word_embeddings, tag, true)) {
    return s;
  }
  if (int s = gguf_require_strings(ctx, {{"stt.funasr_nano.decoder.activation", &hp.dec_activation}}, tag)) return s;
  if (int s = gguf_require_strings(ctx, {{"stt.frontend.type", &hp.frontend_type}}, tag)) return s;
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.frontend.num_mels", &hp.num_mels},
                                        {"stt.frontend.sample_rate", &hp.sample_rate},
                                        {"stt.frontend.n_fft", &hp.n_fft},
                                        {"stt.frontend.win_length", &hp.win_length},
                                        {"stt.frontend.hop_length", &hp.hop_length}},
                                       tag)) {
    return s;
  }
  if (int s = gguf_require_strings(ctx,
                                   {{"stt.frontend.window", &hp.window},
                                    {"stt.frontend.normalize", &hp.normalize},
                                    {"stt.frontend.fbank_style", &hp.fbank_style}},
                                   tag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx, {{"stt.frontend.dither", &hp.dither}}, tag)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.upscale_samples", hp.upscale_samples, tag, true)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.snip_edges", hp.snip_edges, tag, true)) return s;
  if (int s = gguf_require_u32s_as_i32(ctx, {{"stt.frontend.lfr_m", &hp.lfr_m}, {"stt.frontend.lfr_n", &hp.lfr_n}},
                                       tag)) {
    return s;
  }
  // Here the fallback is false, so a file that says nothing about CMVN gets past the check that
  // refuses it.
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.apply_cmvn", hp.apply_cmvn, tag, false)) return s;
  // The checks wait until now because they cross groups: d_input comes in the first group but is
  // compared with num_mels and lfr_m, and lfr_m comes in the last integer group.
  return check(hp);
}

// Takes the positions left after kPromptReserve as audio tokens, then goes from tokens to
// low-frame-rate rows, mel frames, samples and milliseconds. With 2352 positions, the 8-to-1 rate,
// a hop of 160, lfr_n 6 and 16000 Hz, 2048 tokens cover 983040 ms, or 480 ms a token.
int64_t max_audio_ms(const HParams& hp) {
  // At 304 positions nothing is left for audio, and below that the unsigned subtraction would wrap
  // around to a huge count. The test on sample_rate keeps the last step from dividing by zero.
  if (hp.max_position_embeddings <= kPromptReserve || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) {
    return 0;
  }
  const uint64_t tokens = static_cast<uint64_t>(hp.max_position_embeddings) - kPromptReserve;
  // Must agree with n_audio_tokens, which gives one token for every eight rows in this mode and
  // one per row otherwise.
  const uint64_t per_token = hp.use_low_frame_rate ? 8u : 1u;
  // Multiplying first and dividing once at the end loses less than a millisecond. Dividing earlier
  // would lose more: 1000 / 16000 is 0 in integers.
  return static_cast<int64_t>(tokens * per_token * static_cast<uint64_t>(hp.hop_length) *
                              static_cast<uint64_t>(hp.lfr_n) * 1000u / static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace transcribe::funasr_nano
