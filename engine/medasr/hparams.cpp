/*
 * Fills the model's hyperparameters from GGUF metadata, refuses values the encoder graph cannot
 * handle, and derives frame counts and durations from them. read_hparams goes through the keys
 * section by section with three small typed readers and stops at the first non-zero status. Checks
 * on single sections sit between the reads, and check_geometry runs last, over the whole record.
 * The derived functions keep no state and work on whatever record they are given.
 */
#include "medasr/hparams.h"

#include <utility>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::medasr {
namespace {

constexpr const char* kTag = "medasr";

// Reads the keys in list order and returns the first failing status. Fields before the failing key
// are already written by then, so a record is not usable after an error.
int read_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  for (const auto& [key, field] : keys) {
    if (int s = gguf_require_u32_as_i32(ctx, key, *field, kTag)) return s;
  }
  return 0;
}

int read_reals(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
  for (const auto& [key, field] : keys) {
    if (int s = gguf_require_f32(ctx, key, *field, kTag)) return s;
  }
  return 0;
}

int read_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  for (const auto& [key, field] : keys) {
    if (int s = gguf_require_string(ctx, key, *field, kTag)) return s;
  }
  return 0;
}

// Relations the graph and the host buffers rely on: without them ggml would assert while the graph
// is built, an id would index past the logits, or a buffer would be sized wrong.
int check_geometry(const MedAsrHParams& hp) {
  if (hp.n_layers < 1 || hp.hidden < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 || hp.sub_channels < 1 ||
      hp.num_mel_bins < 1) {
    return load_error("medasr: encoder hparams must be positive");
  }
  // Covers the same seven sizes as the check above, so past this point each lies between 1 and its
  // cap.
  if (hp.n_layers > kMaxLayers || hp.hidden > kMaxWidth || hp.intermediate > 4 * kMaxWidth ||
      hp.sub_channels > kMaxWidth || hp.num_mel_bins > kMaxWidth || hp.conv_kernel > kMaxKernel ||
      hp.sub_kernel > kMaxKernel) {
    return load_error("medasr: encoder hparams exceed the supported sizes");
  }
  // Rotary attention turns the values of a head in pairs. A hidden size of 512 with 8 heads gives
  // 64 and passes; 24 with 8 gives 3 and is refused. The division relies on read_hparams having
  // checked n_heads first.
  if ((hp.hidden / hp.n_heads) % 2 != 0) {
    return load_error("medasr: head width hidden / n_heads (%d) must be even for rotary attention", hp.hidden / hp.n_heads);
  }
  // The graph sizes its mel input by the frontend's num_mels, so the encoder's own figure has to
  // agree with it.
  if (hp.num_mel_bins != hp.num_mels) {
    return load_error("medasr: encoder.num_mel_bins (%d) != frontend.num_mels (%d)", hp.num_mel_bins, hp.num_mels);
  }
  // CTC needs the blank and at least one real token.
  if (hp.vocab_size < 2 || hp.vocab_size > kMaxVocab) {
    return load_error("medasr: ctc.vocab_size (%d) must be 2 to %d", hp.vocab_size, kMaxVocab);
  }
  if (hp.blank_id >= hp.vocab_size) {
    return load_error("medasr: ctc.blank_id (%d) must be below ctc.vocab_size (%d)", hp.blank_id, hp.vocab_size);
  }
  return 0;
}

}  // namespace

// Milliseconds of audio behind one encoder frame, or 0 when the hop or sample rate is not set. A
// hop of 160 at 16000 Hz with two stride-2 layers gives 160 · 4 · 1000 / 16000 = 40.
int64_t encoder_frame_ms(const MedAsrHParams& hp) {
  if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  // The factor of two stride-2 convolutions, kept when the record has no subsampling fields set.
  int64_t f = 4;
  if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
    f = 1;
    // The bound on f ends the loop early for large strides or layer counts, before f can outgrow
    // 64 bits.
    for (int i = 0; i < hp.sub_n_layers && f <= (int64_t{1} << 20); ++i) f *= hp.sub_stride;
  }
  // Multiplying before dividing matters: 160 · 4 / 16000 would already truncate to 0.
  return int64_t{hp.hop_length} * f * 1000 / hp.sample_rate;
}

// The audio length that max_pos_emb encoder frames span: 512 positions of 40 ms give 20480. The
// result is 0 when either factor is unknown.
int64_t compute_max_audio_ms(const MedAsrHParams& hp) {
  const int64_t frame = encoder_frame_ms(hp);
  return frame > 0 && hp.max_pos_emb > 0 ? frame * hp.max_pos_emb : 0;
}

// Applies the unpadded stride-2 length formula twice, matching the stem in build_encoder. With a
// sub_kernel of 5, 13 mel frames give 5 and then 1, while 12 give 4 and then 0. The comparisons
// come before the subtractions because integer division rounds towards zero: (4 - 5) / 2 + 1 would
// report one frame for too short an input.
int64_t encoder_frames(const MedAsrHParams& hp, int64_t mel_frames) {
  if (mel_frames < hp.sub_kernel) return 0;
  const int64_t t1 = (mel_frames - hp.sub_kernel) / 2 + 1;
  return t1 < hp.sub_kernel ? 0 : (t1 - hp.sub_kernel) / 2 + 1;
}

// Returns 0 on success, 1 without a context, otherwise the status of the first failed read or
// check.
int read_hparams(const gguf_context* ctx, MedAsrHParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = read_ints(ctx, {{"stt.medasr.encoder.n_layers", &hp.n_layers},
                              {"stt.medasr.encoder.hidden", &hp.hidden},
                              {"stt.medasr.encoder.n_heads", &hp.n_heads},
                              {"stt.medasr.encoder.n_kv_heads", &hp.n_kv_heads},
                              {"stt.medasr.encoder.head_dim", &hp.head_dim},
                              {"stt.medasr.encoder.intermediate", &hp.intermediate}})) {
    return s;
  }
  if (int s = read_strings(ctx, {{"stt.medasr.encoder.hidden_act", &hp.hidden_act}})) return s;
  if (int s = read_ints(ctx, {{"stt.medasr.encoder.conv_kernel", &hp.conv_kernel}})) return s;
  // In each pair w0 scales the carried input and w1 the module's output, as residual applies them
  // in the graph.
  if (int s = read_reals(ctx, {{"stt.medasr.encoder.conv_residual_w0", &hp.conv_residual_w0},
                               {"stt.medasr.encoder.conv_residual_w1", &hp.conv_residual_w1},
                               {"stt.medasr.encoder.ff_residual_w0", &hp.ff_residual_w0},
                               {"stt.medasr.encoder.ff_residual_w1", &hp.ff_residual_w1},
                               {"stt.medasr.encoder.layer_norm_eps", &hp.layer_norm_eps}})) {
    return s;
  }
  if (int s = read_ints(ctx, {{"stt.medasr.encoder.max_pos_emb", &hp.max_pos_emb}})) return s;
  if (int s = read_reals(ctx, {{"stt.medasr.encoder.batch_norm_momentum", &hp.batch_norm_momentum}, {"stt.medasr.encoder.rope_theta", &hp.rope_theta}})) {
    return s;
  }
  if (int s = read_strings(ctx, {{"stt.medasr.encoder.rope_type", &hp.rope_type}})) return s;
  if (int s = read_ints(ctx, {{"stt.medasr.encoder.num_mel_bins", &hp.num_mel_bins},
                              {"stt.medasr.encoder.sub_kernel", &hp.sub_kernel},
                              {"stt.medasr.encoder.sub_stride", &hp.sub_stride},
                              {"stt.medasr.encoder.sub_channels", &hp.sub_channels},
                              {"stt.medasr.encoder.sub_n_layers", &hp.sub_n_layers}})) {
    return s;
  }
  // Testing n_heads first keeps the remainder from dividing by zero.
  if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
    return load_error("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  }
  // The stem is written out as two convolutions and encoder_frames divides by a fixed 2, so other
  // shapes would give wrong frame counts.
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
    return load_error("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 convs implemented",
                hp.sub_n_layers, hp.sub_stride);
  }
  // The graph hands the rotation just rope_theta and max_pos_emb, with no parameters for scaled
  // variants.
  if (hp.rope_type != "default") return load_error("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  if (int s = read_ints(ctx, {{"stt.medasr.ctc.vocab_size", &hp.vocab_size}, {"stt.medasr.ctc.blank_id", &hp.blank_id}})) {
    return s;
  }
  if (int s = read_strings(ctx, {{"stt.frontend.type", &hp.frontend_type}})) return s;
  if (int s = read_ints(ctx, {{"stt.frontend.sample_rate", &hp.sample_rate},
                              {"stt.frontend.num_mels", &hp.num_mels},
                              {"stt.frontend.n_fft", &hp.n_fft},
                              {"stt.frontend.win_length", &hp.win_length},
                              {"stt.frontend.hop_length", &hp.hop_length}})) {
    return s;
  }
  if (int s = read_strings(ctx, {{"stt.frontend.window", &hp.window},
                                 {"stt.frontend.normalize", &hp.normalize},
                                 {"stt.frontend.pad_mode", &hp.pad_mode},
                                 {"stt.frontend.mel_norm", &hp.mel_norm}})) {
    return s;
  }
  if (int s = read_reals(ctx, {{"stt.frontend.log_clamp_min", &hp.log_clamp_min},
                               {"stt.frontend.mel_lower_hz", &hp.mel_lower_hz},
                               {"stt.frontend.mel_upper_hz", &hp.mel_upper_hz}})) {
    return s;
  }
  // Comes last because it compares values across sections, such as the encoder's mel bins with the
  // frontend's.
  return check_geometry(hp);
}

}  // namespace transcribe::medasr
