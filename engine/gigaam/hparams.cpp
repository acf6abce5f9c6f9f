/*
 * Reads the model's settings from GGUF metadata and refuses those that the encoder graph or the
 * front end can't work with. read_hparams takes the head kind first because it decides which head
 * keys are required, then the encoder, head and front-end keys, and ends with check_geometry on
 * the complete record. The first failure returns its status at once and leaves the record partly
 * filled. The two small conversions map mel frames to encoder frames and encoder frames to time.
 */
#include "gigaam/hparams.h"

#include "core/log.h"
#include "frontend/mel_frontend.h"
#include "runtime/gguf_meta.h"

namespace transcribe::gigaam {
namespace {

constexpr const char* kTag = "gigaam";

// These wrappers fix the tag and hand back the reader's status, where 0 means success. That is
// what lets callers write "if (int s = ...) return s" for each key.
int require_int(const gguf_context* ctx, const char* key, int32_t& out) { return gguf_require_u32_as_i32(ctx, key, out, kTag); }
int require_f32(const gguf_context* ctx, const char* key, float& out) { return gguf_require_f32(ctx, key, out, kTag); }
int require_string(const gguf_context* ctx, const char* key, std::string& out) {
  return gguf_require_string(ctx, key, out, kTag);
}

// Relations the graph and the host buffers rely on: without them ggml would assert while the graph
// is built, or a buffer would be sized wrong.
int check_geometry(const GigaamHParams& hp) {
  // n_heads is missing from this list because read_hparams has already refused values below 1; the
  // division further down relies on that.
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.subs_kernel_size < 1 || hp.feat_in < 1) {
    return load_error("gigaam: encoder hparams must be positive");
  }
  // The feed-forward width may be four times the general limit, 65536, as such layers are usually
  // wider than the model.
  if (hp.n_layers > kMaxLayers || hp.d_model > kMaxWidth || hp.d_ff > 4 * kMaxWidth || hp.feat_in > kMaxWidth ||
      hp.conv_kernel > kMaxKernel || hp.subs_kernel_size > kMaxKernel) {
    return load_error("gigaam: encoder hparams exceed the supported sizes");
  }
  // Rotary attention turns values in pairs, so each head needs an even width: 768 over 16 heads
  // gives 48 and passes, while 768 over 256 gives 3 and is refused.
  if ((hp.d_model / hp.n_heads) % 2 != 0) {
    return load_error("gigaam: head width d_model / n_heads (%d) must be even for rotary attention", hp.d_model / hp.n_heads);
  }
  if (hp.conv_kernel % 2 == 0) return load_error("gigaam: conv_kernel (%d) must be odd", hp.conv_kernel);
  // The encoder pads each side by (k - 1) / 2, which gives the frame count of encoder_frames only
  // for odd k. With k = 4 and 101 frames, the first convolution would give 50 frames where the
  // mask has 51.
  if (hp.subs_kernel_size % 2 == 0) return load_error("gigaam: subs_kernel_size (%d) must be odd", hp.subs_kernel_size);
  // The graph sizes its mel input by num_mels, while feat_in is the width that the encoder
  // settings declare, so the two must agree.
  if (hp.feat_in != hp.num_mels) {
    return load_error("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
  }
  // A CTC model never reads these fields and leaves them at 0, so they are tested for the RNN-T
  // head alone.
  if (hp.head_kind == kHeadRnnt) {
    if (hp.pred_hidden < 1 || hp.pred_hidden > kMaxWidth || hp.joint_hidden < 1 || hp.joint_hidden > kMaxWidth) {
      return load_error("gigaam: predictor.hidden and joint.hidden must be 1 to %d", kMaxWidth);
    }
    if (hp.pred_n_layers != 1) {
      return load_error("gigaam: predictor n_layers (%d) != 1 (only a one-layer prediction network is implemented)",
                  hp.pred_n_layers);
    }
  }
  // One class is the blank, so fewer than two would leave nothing to recognise.
  if (hp.classes() < 2 || hp.classes() > kMaxClasses) {
    return load_error("gigaam: the head's num_classes (%d) must be 2 to %d", hp.classes(), kMaxClasses);
  }
  // The frame sizes go through the shared front-end check, which gives back a message if something
  // is wrong and nothing otherwise.
  const FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  if (auto problem = validate_frontend_config(fc)) return load_error("gigaam: %s", problem->c_str());
  return 0;
}

}  // namespace

// Both stride-2 steps folded into one expression: 100 mel frames give 99 / 2 = 49, then 49 / 2 =
// 24, plus 1 is 25. The input must be at least 1, because 0 would also give 1.
int64_t encoder_frames(int64_t mel_frames) { return ((mel_frames - 1) / 2) / 2 + 1; }

int64_t frame_start_ms(const GigaamHParams& hp, int64_t frame) {
  // The 4 is the product of the two convolution strides. Dividing last rounds only once: with a
  // hop of 160 at 16000 Hz, frame 3 starts at 1920000 / 16000 = 120 ms. The sample rate must not
  // be 0.
  return frame * hp.hop_length * 4 * 1000 / hp.sample_rate;
}

int read_hparams(const gguf_context* ctx, GigaamHParams& hp) {
  if (ctx == nullptr) return 1;
  std::string head;
  if (int s = require_string(ctx, "stt.gigaam.head_kind", head)) return s;
  if (head == "rnnt") {
    hp.head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp.head_kind = kHeadCtc;
  } else {
    return load_error("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  }
  // Each row pairs a required key with the field it fills, so a new integer setting needs only a
  // row here and its field.
  const std::pair<const char*, int32_t*> ints[] = {
      {"stt.gigaam.encoder.n_layers", &hp.n_layers},
      {"stt.gigaam.encoder.d_model", &hp.d_model},
      {"stt.gigaam.encoder.n_heads", &hp.n_heads},
      {"stt.gigaam.encoder.d_ff", &hp.d_ff},
      {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
      {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
      {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
      {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
      {"stt.gigaam.encoder.feat_in", &hp.feat_in},
  };
  for (const auto& [key, field] : ints) {
    if (int s = require_int(ctx, key, *field)) return s;
  }
  if (int s = require_string(ctx, "stt.gigaam.encoder.self_attention_model", hp.self_attention_model)) return s;
  if (int s = require_string(ctx, "stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type)) return s;
  // Testing n_heads first keeps the remainder from dividing by zero. A d_model of 0 passes here
  // and is refused later by check_geometry.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
    return load_error("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  }
  // build_encoder has no other kind of attention or convolution norm, so another value has to fail
  // here rather than run with the wrong arithmetic.
  if (hp.self_attention_model != "rotary") {
    return load_error("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  }
  if (hp.conv_norm_type != "layer_norm") {
    return load_error("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  }
  if (hp.head_kind == kHeadCtc) {
    if (int s = require_int(ctx, "stt.gigaam.head.feat_in", hp.head_feat_in)) return s;
    if (int s = require_int(ctx, "stt.gigaam.head.num_classes", hp.head_classes)) return s;
    // The CTC head reads the encoder's output directly, so its input width has to be the encoder's
    // width.
    if (hp.head_feat_in != hp.d_model) {
      return load_error("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    }
  } else {
    if (int s = require_int(ctx, "stt.gigaam.predictor.hidden", hp.pred_hidden)) return s;
    if (int s = require_int(ctx, "stt.gigaam.predictor.n_layers", hp.pred_n_layers)) return s;
    if (int s = require_int(ctx, "stt.gigaam.predictor.vocab", hp.pred_vocab)) return s;
    if (int s = require_int(ctx, "stt.gigaam.joint.hidden", hp.joint_hidden)) return s;
    if (int s = require_int(ctx, "stt.gigaam.joint.num_classes", hp.joint_classes)) return s;
    if (int s = require_string(ctx, "stt.gigaam.joint.activation", hp.joint_activation)) return s;
    // The prediction network's vocabulary and the joint's classes have to be the same size, blank
    // included.
    if (hp.pred_vocab != hp.joint_classes) {
      return load_error("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_classes);
    }
  }
  if (int s = require_string(ctx, "stt.frontend.type", hp.frontend_type)) return s;
  const std::pair<const char*, int32_t*> frontend_ints[] = {
      {"stt.frontend.num_mels", &hp.num_mels},     {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},           {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},
  };
  for (const auto& [key, field] : frontend_ints) {
    if (int s = require_int(ctx, key, *field)) return s;
  }
  if (int s = require_string(ctx, "stt.frontend.window", hp.window)) return s;
  if (int s = require_string(ctx, "stt.frontend.normalize", hp.normalize)) return s;
  const std::pair<const char*, float*> reals[] = {
      {"stt.frontend.dither", &hp.dither},
      {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
      {"stt.frontend.f_min", &hp.f_min},
      {"stt.frontend.f_max", &hp.f_max},
  };
  for (const auto& [key, field] : reals) {
    if (int s = require_f32(ctx, key, *field)) return s;
  }
  // The one key that may be absent, in which case center is false.
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.center", hp.center, kTag, false)) return s;
  if (int s = require_string(ctx, "stt.frontend.mel_norm", hp.mel_norm)) return s;
  if (int s = require_f32(ctx, "stt.frontend.log_clamp_min", hp.log_clamp_min)) return s;
  if (int s = require_f32(ctx, "stt.frontend.log_clamp_max", hp.log_clamp_max)) return s;
  // Has to come last, since it compares values from different groups, such as feat_in with
  // num_mels, and needs the head's class count.
  return check_geometry(hp);
}

}  // namespace transcribe::gigaam
