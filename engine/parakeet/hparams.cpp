/*
 * Reads a model's settings from GGUF metadata into ParakeetHParams and refuses those the engine
 * cannot run. read_hparams works section by section (encoder, streaming, head, frontend, prompts,
 * speaker kernels) and stops at the first nonzero status, so after a failure the record is only
 * partly filled and must not be used. Checks that span several sections come last, in
 * check_bounds, which starts with check_encoder_hparams. The small predicates on the attention
 * style then decide which stem and which mask the encoder graph gets, so both sides share one
 * rule.
 */
#include "parakeet/hparams.h"

#include <cmath>
#include <utility>

#include "blocks/conformer.h"
#include "core/log.h"
#include "gguf.h"
#include "runtime/gguf_meta.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kTag = "parakeet";

int require_int(const gguf_context* ctx, const char* key, int32_t& out) {
  return gguf_require_u32_as_i32(ctx, key, out, kTag);
}

// Optional i32 (or u32) with a default.
int optional_int(const gguf_context* ctx, const char* key, int32_t& out, int32_t fallback) {
  int v = 0;
  // Only a missing key takes the fallback. A key that is present with the wrong type is an error,
  // so a badly written model file does not silently run on defaults.
  switch (gguf_try_get_int(ctx, key, v)) {
    case 0: out = fallback; return 0;
    case 1: out = v; return 0;
    default: return load_error("%s: optional KV \"%s\" has wrong type", kTag, key);
  }
}

int require_f32(const gguf_context* ctx, const char* key, float& out) { return gguf_require_f32(ctx, key, out, kTag); }

int read_speaker_kernels(const gguf_context* ctx, ParakeetHParams& hp) {
  std::vector<int32_t> layers;
  if (gguf_try_get_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", layers) == 2) {
    return load_error("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
  }
  // A missing key and an empty list mean the same: no speaker kernels, and the type key is not
  // asked for.
  if (layers.empty()) return 0;
  hp.has_spk_kernel = true;
  if (int s = gguf_require_string(ctx, "stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type, kTag)) return s;
  if (hp.spk_kernel_type != "ff") {
    return load_error("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", hp.spk_kernel_type.c_str());
  }
  if (int s = gguf_get_bool_or(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", hp.add_bg_spk_kernel, kTag, false)) {
    return s;
  }
  // The graph adds speaker kernels right after the stem and skips those of any other position, so
  // a nonzero layer is refused here instead of being ignored there.
  for (int32_t v : layers) {
    if (v != 0) return load_error("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", v);
  }
  hp.spk_kernel_layers = std::move(layers);
  return 0;
}

// Ranges are tested before the relations that build on them, and the encoder comes first. The
// head's checks depend on head_kind, so that must have been read already.
int check_bounds(const ParakeetHParams& hp) {
  if (int s = check_encoder_hparams(hp, kTag)) return s;
  // A CTC head has no predictor or joint network; read_hparams does not read those keys for it, so
  // there is nothing to check.
  if (hp.head_kind != kHeadCtc) {
    if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2) {
      return load_error("parakeet: predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return load_error("parakeet: joint hparams invalid");
    if (hp.predictor_hidden > kMaxWidth || hp.predictor_n_layers > kMaxLayers || hp.predictor_vocab > kMaxVocab ||
        hp.joint_hidden > kMaxWidth || hp.joint_num_extra_outputs > 1024) {
      return load_error("parakeet: predictor or joint hparams exceed the supported sizes");
    }
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
      return load_error("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                  hp.joint_activation.c_str());
    }
    // Extra joint outputs score durations, which a plain RNN transducer does not predict.
    if (hp.head_kind == kHeadRnnt && hp.joint_num_extra_outputs != 0) {
      return load_error("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
    }
    if (hp.head_kind == kHeadTdt) {
      if (hp.tdt_durations.empty()) return load_error("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
      // Each extra joint output scores one entry of the duration table, so the two counts must
      // match: durations 0, 1, 2, 3, 4 need five extra outputs.
      if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
        return load_error("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.tdt_durations.size(), hp.joint_num_extra_outputs);
      }
      for (int32_t d : hp.tdt_durations) {
        if (d < 0) return load_error("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (d > kMaxDuration) return load_error("parakeet: stt.parakeet.tdt.durations value %d exceeds %d", d, kMaxDuration);
      }
      // This also catches the -1 that read_hparams stores for a value too large for an int32. Zero
      // is accepted.
      if (hp.max_symbols < 0) return load_error("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    }
  }
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
    return load_error("parakeet: frontend dimensions must be positive");
  }
  // The analysis window has to fit into one FFT frame.
  if (hp.win_length > hp.n_fft) return load_error("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated condition so that a NaN in either limit fails too: every comparison with
  // NaN is false. The dither check below works the same way.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
    return load_error("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                static_cast<double>(hp.f_max));
  }
  if (!(hp.dither >= 0.0f)) return load_error("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
  if (hp.frontend_type != "mel") return load_error("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") {
    return load_error("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  }
  if (hp.normalize != "per_feature" && hp.normalize != "none") {
    return load_error("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                hp.normalize.c_str());
  }
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is 384.
  // Zero would pass this test as well, but the positive check above has already refused it.
  if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
    return load_error("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
  }
  // The stem reduces the mel axis by 8 as it does time: 80 and 128 bands pass, 100 leaves a
  // remainder of 4 and is refused.
  if (hp.num_mels % 8 != 0) {
    return load_error("parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
  }
  return 0;
}

}  // namespace

// Checks the encoder's settings alone, with the log tag supplied by the caller, so it needs none
// of the head or frontend fields. The positive test has to stay first because n_heads is used as a
// divisor right after it.
int check_encoder_hparams(const ParakeetHParams& hp, const char* tag) {
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
    return load_error("%s: encoder hparams must be positive", tag);
  }
  // Attention splits the width evenly among the heads: 1024 over 8 heads gives 128 each.
  if (hp.d_model % hp.n_heads != 0) {
    return load_error("%s: encoder d_model (%d) not divisible by n_heads (%d)", tag, hp.d_model, hp.n_heads);
  }
  if (hp.n_layers > kMaxLayers || hp.d_model > kMaxWidth || hp.d_ff > 4 * kMaxWidth ||
      hp.subsampling_channels > kMaxWidth || hp.conv_kernel > 1023) {
    return load_error("%s: encoder hparams exceed the supported sizes", tag);
  }
  if (hp.pos_emb_max_len < 1 || hp.pos_emb_max_len > kMaxEncoderFrames) {
    return load_error("%s: pos_emb_max_len must be in [1, %d] (got %d)", tag, kMaxEncoderFrames, hp.pos_emb_max_len);
  }
  // The graph is built for these shapes only; anything else would trip ggml's assertions.
  if (hp.subsampling_factor != 8) {
    return load_error("%s encoder: unsupported subsampling_factor=%d (only 8 implemented)", tag, hp.subsampling_factor);
  }
  // fill_relative_positions writes sine and cosine in pairs, so an odd width would leave one value
  // of each row unfilled.
  if (hp.d_model % 2 != 0) return load_error("%s: encoder d_model (%d) must be even", tag, hp.d_model);
  const int32_t limits[] = {hp.att_context_left, hp.att_context_right, hp.conv_context_left, hp.conv_context_right};
  for (int32_t v : limits) {
    // -1 is the one negative value allowed. For attention it means no limit on that side, for the
    // convolution symmetric padding.
    if (v < -1 || v > kMaxContextFrames) {
      return load_error("%s: attention and convolution contexts must be in [-1, %d] (got %d)", tag, kMaxContextFrames, v);
    }
  }
  // The streaming menus size the caches and windows of a stream.
  const std::pair<const char*, const std::vector<int32_t>*> menus[] = {
      {"att_context_size_choices", &hp.att_context_size_choices},
      {"att_chunk_left_choices", &hp.att_chunk_left_choices},
      {"att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
      {"att_chunk_right_choices", &hp.att_chunk_right_choices},
  };
  // All four menus share the range of the single contexts, and an empty menu passes. The name goes
  // into the message, so the faulty list can be found.
  for (const auto& [name, menu] : menus) {
    for (int32_t v : *menu) {
      if (v < -1 || v > kMaxContextFrames) {
        return load_error("%s: %s values must be in [-1, %d] (got %d)", tag, name, kMaxContextFrames, v);
      }
    }
  }
  // One negative side is enough to select symmetric padding, which needs an odd kernel: 9 pads 4
  // frames on each side. With both sides given, they must add up to the kernel less one, so that
  // the convolution keeps the frame count: for 9, 8 and 0 pass, 4 and 3 do not.
  if (hp.conv_context_left < 0 || hp.conv_context_right < 0) {
    if (hp.conv_kernel % 2 == 0) {
      return load_error("%s: conv_kernel (%d) must be odd with symmetric convolution padding", tag, hp.conv_kernel);
    }
  } else if (hp.conv_context_left + hp.conv_context_right != hp.conv_kernel - 1) {
    return load_error("%s: conv_context_left + conv_context_right (%d) must equal conv_kernel - 1 (%d)", tag,
                hp.conv_context_left + hp.conv_context_right, hp.conv_kernel - 1);
  }
  return 0;
}

// Only plain chunked_limited has a causal stem; chunked_limited_with_rc keeps the ordinary one.
// The flag also changes the stem's length, so graph and frame counts must both take it from here.
bool causal_stem(const ParakeetHParams& hp) { return hp.att_context_style == kStyleChunkedLimited; }

bool chunk_masked(const ParakeetHParams& hp) {
  // The right context has to be known because a chunk is right + 1 frames long: -1 would give a
  // chunk of zero frames and a division by zero in fill_chunked_mask. The left context may be -1,
  // for every earlier frame.
  return hp.att_context_style == kStyleChunkedLimited && hp.att_context_right >= 0;
}

bool attention_window(const ParakeetHParams& hp) {
  // Both sides must be limited; with one of them at -1 there is no window. This and chunk_masked
  // are never true together, and when both are false a run without a buffered window attends to
  // the whole input without a mask.
  return hp.att_context_style != kStyleChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0;
}

int32_t stem_mel_bands(const ParakeetHParams& hp) {
  // The mel axis passes through the same strided steps as time, so the same length rule gives the
  // bands that remain.
  return static_cast<int32_t>(stem_length(hp.num_mels, causal_stem(hp)));
}

double encoder_frame_ms(const ParakeetHParams& hp) {
  // For example, 8 * 1000 * 160 / 16000 makes 80 ms a frame. The cast comes first, so the whole
  // product is computed in double and cannot overflow an int.
  return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
}

int read_int_list(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  std::vector<int32_t> v;
  switch (gguf_try_get_i32_array(ctx, key, v)) {
    // A missing key empties the list, so no values from an earlier use of `out` remain. On a wrong
    // type `out` is left as it was.
    case 0: out.clear(); return 0;
    case 1: out = std::move(v); return 0;
    default: return load_error("parakeet: %s has wrong type (expected int32 array)", key);
  }
}

// Answers 0 on success, 1 for a null context and otherwise the status of the first failing step.
// Order matters in places: the context menu is compared with the left and right contexts, and the
// style check needs the chunk menus.
int read_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
  if (ctx == nullptr) return 1;
  const std::string e = "stt.parakeet.encoder.";
  // Returns a temporary string, so its c_str() is valid only within the full expression that makes
  // the call; do not keep the pointer.
  auto key = [](const std::string& prefix, const char* name) { return prefix + name; };
  if (int s = require_int(ctx, key(e, "n_layers").c_str(), hp.n_layers)) return s;
  if (int s = require_int(ctx, key(e, "d_model").c_str(), hp.d_model)) return s;
  if (int s = require_int(ctx, key(e, "n_heads").c_str(), hp.n_heads)) return s;
  if (int s = require_int(ctx, key(e, "d_ff").c_str(), hp.d_ff)) return s;
  if (int s = require_int(ctx, key(e, "conv_kernel").c_str(), hp.conv_kernel)) return s;
  if (int s = require_int(ctx, key(e, "subsampling_factor").c_str(), hp.subsampling_factor)) return s;
  if (int s = require_int(ctx, key(e, "subsampling_channels").c_str(), hp.subsampling_channels)) return s;
  if (int s = require_int(ctx, key(e, "pos_emb_max_len").c_str(), hp.pos_emb_max_len)) return s;
  if (int s = gguf_get_bool_or(ctx, key(e, "use_bias").c_str(), hp.use_bias, kTag, false)) return s;
  if (int s = gguf_get_bool_or(ctx, key(e, "xscaling").c_str(), hp.xscaling, kTag, false)) return s;
  // Without a key both attention contexts are unlimited.
  if (int s = optional_int(ctx, key(e, "att_context_left").c_str(), hp.att_context_left, -1)) return s;
  if (int s = optional_int(ctx, key(e, "att_context_right").c_str(), hp.att_context_right, -1)) return s;

  std::vector<int32_t> choices;
  switch (gguf_try_get_i32_array(ctx, "stt.parakeet.encoder.att_context_size_choices", choices)) {
    // A model without a menu offers a single choice, its own contexts, so the menu always holds at
    // least one pair.
    case 0: hp.att_context_size_choices = {hp.att_context_left, hp.att_context_right}; break;
    case 1:
      if (choices.empty() || choices.size() % 2 != 0) {
        return load_error("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                    choices.size());
      }
      // The menu is a flat list of left, right pairs whose first pair is the default. With
      // contexts 70 and 13, the list 70, 13, 70, 6 is accepted and 70, 6, 70, 13 is refused.
      if (choices[0] != hp.att_context_left || choices[1] != hp.att_context_right) {
        return load_error("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                    "inconsistent",
                    choices[0], choices[1], hp.att_context_left, hp.att_context_right);
      }
      hp.att_context_size_choices = std::move(choices);
      break;
    default: return load_error("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
  }
  // These three lists are optional at this point; whether they may be empty depends on the style
  // read next.
  if (int s = read_int_list(ctx, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices)) return s;
  if (int s = read_int_list(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices)) return s;
  if (int s = read_int_list(ctx, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices)) return s;

  std::string style;
  if (int s = gguf_get_string_or(ctx, key(e, "att_context_style").c_str(), style, kTag, "regular")) return s;
  if (style == "regular") {
    hp.att_context_style = kStyleRegular;
  } else if (style == "chunked_limited") {
    hp.att_context_style = kStyleChunkedLimited;
  } else if (style == "chunked_limited_with_rc") {
    hp.att_context_style = kStyleChunkedLimitedWithRc;
    // This style takes its left, chunk and right sizes from the menus, so each needs at least one
    // entry. The lists must have been read before this point.
    if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()) {
      return load_error("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                  "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                  hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                  hp.att_chunk_right_choices.size());
    }
  } else {
    return load_error("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                "chunked_limited_with_rc)",
                style.c_str());
  }
  // The default of -1 selects symmetric convolution padding, which check_encoder_hparams allows
  // only with an odd kernel.
  if (int s = optional_int(ctx, key(e, "conv_context_left").c_str(), hp.conv_context_left, -1)) return s;
  if (int s = optional_int(ctx, key(e, "conv_context_right").c_str(), hp.conv_context_right, -1)) return s;
  std::string norm;
  if (int s = gguf_get_string_or(ctx, key(e, "conv_norm_type").c_str(), norm, kTag, "batch_norm")) return s;
  if (norm == "batch_norm") {
    hp.conv_norm_type = kBatchNorm;
  } else if (norm == "layer_norm") {
    hp.conv_norm_type = kLayerNorm;
  } else {
    return load_error("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  const std::string st = "stt.parakeet.encoder.streaming.";
  // The streaming values default to 0 when the model does not give them.
  if (int s = optional_int(ctx, key(st, "pre_encode_cache_size").c_str(), hp.pre_encode_cache_size, 0)) return s;
  if (int s = optional_int(ctx, key(st, "drop_extra_pre_encoded").c_str(), hp.drop_extra_pre_encoded, 0)) return s;
  if (int s = optional_int(ctx, key(st, "sampling_frames_first").c_str(), hp.sampling_frames_first, 0)) return s;

  std::string head;
  // A file that names no head is read as a TDT model, and then needs the predictor, joint and
  // duration keys below.
  if (int s = gguf_get_string_or(ctx, "stt.parakeet.head_kind", head, kTag, "tdt")) return s;
  if (head == "tdt") {
    hp.head_kind = kHeadTdt;
  } else if (head == "rnnt") {
    hp.head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp.head_kind = kHeadCtc;
  } else {
    return load_error("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
  }
  if (hp.head_kind == kHeadCtc) {
    // Clears what the record may hold from before, so a CTC model carries no transducer settings.
    hp.tdt_durations.clear();
    hp.max_symbols = 0;
  } else {
    if (int s = require_int(ctx, "stt.parakeet.predictor.hidden", hp.predictor_hidden)) return s;
    if (int s = require_int(ctx, "stt.parakeet.predictor.n_layers", hp.predictor_n_layers)) return s;
    if (int s = require_int(ctx, "stt.parakeet.predictor.vocab", hp.predictor_vocab)) return s;
    if (int s = require_int(ctx, "stt.parakeet.joint.hidden", hp.joint_hidden)) return s;
    if (int s = require_int(ctx, "stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs)) return s;
    if (int s = gguf_require_string(ctx, "stt.parakeet.joint.activation", hp.joint_activation, kTag)) return s;
    if (hp.head_kind == kHeadRnnt) {
      hp.tdt_durations.clear();
      // The symbol cap of an RNN transducer is fixed here; the max_symbols key is read for TDT
      // only.
      hp.max_symbols = 10;
    } else {
      // Anything but 1 is an error, because the duration table has no default: a missing key and a
      // wrong type share one message.
      if (gguf_try_get_i32_array(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != 1) {
        return load_error("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
      }
      uint32_t ms = 10;
      const int got = gguf_try_get_u32(ctx, "stt.parakeet.tdt.max_symbols", ms);
      if (got == 2) return load_error("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
      // A u32 above INT32_MAX does not fit the field. It is mapped to -1, which check_bounds
      // refuses as negative, so an oversized value ends in a load error and not in a wrapped
      // number.
      hp.max_symbols = ms > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(ms);
    }
  }

  // The frontend keys are all required. Features computed with guessed settings would not match
  // what the model was trained on, so there are no fallbacks.
  const std::string f = "stt.frontend.";
  if (int s = gguf_require_string(ctx, key(f, "type").c_str(), hp.frontend_type, kTag)) return s;
  if (int s = require_int(ctx, key(f, "num_mels").c_str(), hp.num_mels)) return s;
  if (int s = require_int(ctx, key(f, "sample_rate").c_str(), hp.sample_rate)) return s;
  if (int s = require_int(ctx, key(f, "n_fft").c_str(), hp.n_fft)) return s;
  if (int s = require_int(ctx, key(f, "win_length").c_str(), hp.win_length)) return s;
  if (int s = require_int(ctx, key(f, "hop_length").c_str(), hp.hop_length)) return s;
  if (int s = gguf_require_string(ctx, key(f, "window").c_str(), hp.window, kTag)) return s;
  if (int s = gguf_require_string(ctx, key(f, "normalize").c_str(), hp.normalize, kTag)) return s;
  if (int s = require_f32(ctx, key(f, "dither").c_str(), hp.dither)) return s;
  if (int s = require_f32(ctx, key(f, "pre_emphasis").c_str(), hp.pre_emphasis)) return s;
  if (int s = require_f32(ctx, key(f, "f_min").c_str(), hp.f_min)) return s;
  if (int s = require_f32(ctx, key(f, "f_max").c_str(), hp.f_max)) return s;

  // Language prompts need a mode this build lacks.
  uint32_t n_prompts = 0;
  const int prompts = gguf_try_get_u32(ctx, "stt.parakeet.prompt.num_prompts", n_prompts);
  if (prompts == 2) return load_error("%s: optional KV \"%s\" has wrong type", kTag, "stt.parakeet.prompt.num_prompts");
  // A prompt count of 0 loads like a missing key.
  if (prompts == 1 && n_prompts >= 1) return load_error("parakeet: language prompts (prompt.num_prompts > 0) are not supported");
  if (int s = read_speaker_kernels(ctx, hp)) return s;

  // Comes last because its rules combine fields of several sections, such as the duration table
  // with the joint's extra outputs.
  return check_bounds(hp);
}

}  // namespace transcribe::parakeet
