/*
 * Reads the model's hyper-parameters from GGUF metadata into one record and refuses values the
 * graphs cannot work with. read_hparams walks small key tables in a fixed order through the typed
 * need_ readers, and the first failure ends it with that reader's status. Checks that relate
 * several fields follow once everything is read, and check_bounds also puts the derived encoder
 * configuration through the shared encoder check. After a failure the record may be partly filled,
 * so use it only when the return is 0.
 */
#include "sortformer/hparams.h"

#include <cstdint>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::sortformer {
namespace {

// A mistyped key is refused like a missing one.
int need_int(const gguf_context* ctx, const char* key, int32_t& out) {
  // Read into a local first, so out keeps its value when the key is refused.
  uint32_t v = 0;
  // The getter's result is 0 for an absent key and 1 for a value read; anything else is taken as a
  // wrong type.
  switch (gguf_try_get_u32(ctx, key, v)) {
    case 0: return load_error("sortformer: missing KV %s", key);
    case 1: break;
    default: return load_error("sortformer: KV %s has wrong type", key);
  }
  // The file stores unsigned values. 2147483648 would not fit the signed field, so it is refused
  // here, and every integer read this way is zero or more.
  if (v > static_cast<uint32_t>(INT32_MAX)) return load_error("sortformer: KV %s value %u is out of range", key, v);
  out = static_cast<int32_t>(v);
  return 0;
}

int need_string(const gguf_context* ctx, const char* key, std::string& out) {
  switch (gguf_try_get_string(ctx, key, out)) {
    case 0: return load_error("sortformer: missing KV %s", key);
    case 1: return 0;
    default: return load_error("sortformer: KV %s has wrong type", key);
  }
}

int need_f32(const gguf_context* ctx, const char* key, float& out) {
  switch (gguf_try_get_f32(ctx, key, out)) {
    case 0: return load_error("sortformer: missing KV %s", key);
    case 1: return 0;
    default: return load_error("sortformer: KV %s has wrong type", key);
  }
}

// What the graphs, the host buffers and the times take for granted.
int check_bounds(const SortformerHParams& hp) {
  // The encoder check runs on the derived configuration, so it sees the same numbers the encoder
  // will be built from.
  if (int s = parakeet::check_encoder_hparams(encoder_config(hp), "sortformer")) return s;
  if (hp.max_speakers < 1 || hp.max_speakers > kMaxSpeakers) {
    return load_error("sortformer: max_speakers must be in [1, %d] (got %d)", kMaxSpeakers, hp.max_speakers);
  }
  // Values read from a file cannot be negative here, so in practice this catches zeros.
  if (hp.tf_d_model < 1 || hp.tf_d_ff < 1) return load_error("sortformer: transformer hparams must be positive");
  // The feed-forward width may be up to four times the widest model width allowed.
  if (hp.tf_n_layers > parakeet::kMaxLayers || hp.tf_d_model > parakeet::kMaxWidth ||
      hp.tf_d_ff > 4 * parakeet::kMaxWidth) {
    return load_error("sortformer: transformer hparams exceed the supported sizes");
  }
  // 128 mel bins pass; 100 leave a remainder of 4 and are refused.
  if (hp.num_mels % 8 != 0) {
    return load_error("sortformer encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
  }
  // Kernel-mode times are mapped back in whole milliseconds per frame.
  if (hp.frame_hop < 1 || int64_t{hp.frame_hop} * 1000 < hp.sample_rate) {
    return load_error("sortformer: frame_hop %d is shorter than 1 ms at sample_rate %d", hp.frame_hop, hp.sample_rate);
  }
  const int32_t lengths[] = {hp.chunk_len, hp.spkcache_len, hp.fifo_len, hp.spkcache_update_period};
  // Only the upper limit is tested here, so a length of 0 passes.
  for (int32_t v : lengths) {
    if (v > kMaxStreamFrames) return load_error("sortformer: stream lengths must be at most %d (got %d)", kMaxStreamFrames, v);
  }
  return 0;
}

}  // namespace

double frame_ms(const SortformerHParams& hp) {
  // A hop of 1280 at 16000 Hz gives 80.0. The conversion comes before the division, which in
  // integers would lose fractions of a millisecond.
  return static_cast<double>(hp.frame_hop) * 1000.0 / hp.sample_rate;
}

parakeet::ParakeetHParams encoder_config(const SortformerHParams& hp) {
  parakeet::ParakeetHParams e;
  e.n_layers = hp.enc_n_layers;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.d_ff = hp.enc_d_ff;
  e.conv_kernel = hp.conv_kernel;
  e.subsampling_factor = hp.subsampling_factor;
  e.subsampling_channels = hp.subsampling_channels;
  e.pos_emb_max_len = hp.pos_emb_max_len;
  // The settings from here to conv_norm_type are constants of this family and do not come from the
  // file; the ones around them are copied from the record.
  e.use_bias = true;
  e.xscaling = true;
  e.att_context_left = e.att_context_right = -1;
  e.att_context_style = parakeet::kStyleRegular;
  e.conv_context_left = e.conv_context_right = -1;
  e.conv_norm_type = parakeet::kBatchNorm;
  e.num_mels = hp.num_mels;
  e.sample_rate = hp.sample_rate;
  e.n_fft = hp.n_fft;
  e.win_length = hp.win_length;
  e.hop_length = hp.hop_length;
  e.normalize = hp.normalize;
  e.dither = hp.dither;
  e.pre_emphasis = hp.pre_emphasis;
  return e;
}

int read_hparams(const gguf_context* ctx, SortformerHParams& hp) {
  if (ctx == nullptr) return 1;
  // Each entry pairs a key with the address of its field in hp, so a new integer needs only one
  // more line. The order decides which of several bad keys is reported.
  const struct {
    const char* key;
    int32_t* field;
  } first[] = {
      {"stt.sortformer.max_speakers", &hp.max_speakers},
      {"stt.sortformer.frame_hop", &hp.frame_hop},
      {"stt.sortformer.encoder.n_layers", &hp.enc_n_layers},
      {"stt.sortformer.encoder.d_model", &hp.enc_d_model},
      {"stt.sortformer.encoder.n_heads", &hp.enc_n_heads},
      {"stt.sortformer.encoder.d_ff", &hp.enc_d_ff},
      {"stt.sortformer.encoder.conv_kernel", &hp.conv_kernel},
      {"stt.sortformer.encoder.subsampling_factor", &hp.subsampling_factor},
      {"stt.sortformer.encoder.subsampling_channels", &hp.subsampling_channels},
      {"stt.sortformer.encoder.feat_in", &hp.feat_in},
      {"stt.sortformer.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
  };
  for (const auto& k : first) {
    if (int s = need_int(ctx, k.key, *k.field)) return s;
  }
  // Read between the tables to keep the key order, which a table of integer fields alone could not
  // do.
  if (int s = need_string(ctx, "stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type)) return s;
  const struct {
    const char* key;
    int32_t* field;
  } transformer[] = {
      {"stt.sortformer.transformer.n_layers", &hp.tf_n_layers},
      {"stt.sortformer.transformer.d_model", &hp.tf_d_model},
      {"stt.sortformer.transformer.n_heads", &hp.tf_n_heads},
      {"stt.sortformer.transformer.d_ff", &hp.tf_d_ff},
  };
  for (const auto& k : transformer) {
    if (int s = need_int(ctx, k.key, *k.field)) return s;
  }
  if (int s = need_string(ctx, "stt.sortformer.transformer.activation", hp.activation)) return s;
  // The one optional key: when absent it means false, but a value of the wrong type is still
  // refused.
  switch (gguf_try_get_bool(ctx, "stt.sortformer.transformer.pre_ln", hp.pre_ln)) {
    case 0: hp.pre_ln = false; break;
    case 1: break;
    default: return load_error("sortformer: KV %s has wrong type", "stt.sortformer.transformer.pre_ln");
  }
  const struct {
    const char* key;
    int32_t* field;
  } frontend[] = {
      {"stt.frontend.num_mels", &hp.num_mels},   {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},         {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},
  };
  for (const auto& k : frontend) {
    if (int s = need_int(ctx, k.key, *k.field)) return s;
  }
  if (int s = need_string(ctx, "stt.frontend.window", hp.window)) return s;
  if (int s = need_string(ctx, "stt.frontend.normalize", hp.normalize)) return s;
  if (int s = need_f32(ctx, "stt.frontend.dither", hp.dither)) return s;
  if (int s = need_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis)) return s;
  const struct {
    const char* key;
    int32_t* field;
  } stream[] = {
      {"stt.sortformer.stream.chunk_len", &hp.chunk_len},
      {"stt.sortformer.stream.spkcache_len", &hp.spkcache_len},
      {"stt.sortformer.stream.fifo_len", &hp.fifo_len},
      {"stt.sortformer.stream.spkcache_update_period", &hp.spkcache_update_period},
  };
  for (const auto& k : stream) {
    if (int s = need_int(ctx, k.key, *k.field)) return s;
  }

  // The zero test must come first, since a remainder by zero is undefined. A width of 192 with 8
  // heads passes with 24 per head; with 7 heads it is refused.
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
    return load_error("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
  }
  // Every accepted record therefore has pre_ln false, and later code can assume post-LN layers.
  if (hp.pre_ln) return load_error("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Runs last because its checks compare fields from several of the tables above.
  return check_bounds(hp);
}

}  // namespace transcribe::sortformer
