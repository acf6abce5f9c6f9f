#pragma once
// Model loading: the magic sniff, the GGUF metadata open and the hand-over to the architecture's
// load through the registry.
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "runtime/backends.h"
#include "runtime/gguf_meta.h"

struct gguf_context;
struct ggml_context;

namespace transcribe {

using ArchLookup = const transcribe_arch_ops* (*)(const char* name);

// The library's one-time initialisation (the tensor library's timer); safe from any thread.
void init_once();

// Opens `path` as GGUF with metadata only and fills the load context. 0, 1, 3 or 4.
transcribe_status open_gguf_model(transcribe_gguf_file& file, const char* path);

// transcribe_model_load_file with the registry given by `lookup`.
transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out, ArchLookup lookup);

// The opening of every family's load: a new Model handed to the caller at once (who frees it when the
// load fails), its operations table, its variant (the file's, else `fallback_variant`), the family's
// capability defaults, then the file's stt.capability.* keys and language lists, and the tokenizer
// (the Model's `vocab`, when it has one). 0 or the failing step's status.
template <class Model>
transcribe_status begin_load(const transcribe_gguf_file& file, const transcribe_arch_ops& ops, const char* fallback_variant,
                             void (*defaults)(Model&), transcribe_model** out, Model*& model) {
  model = new Model();
  *out = model;
  model->ops = &ops;
  model->variant = file.variant.empty() ? fallback_variant : file.variant;
  model->backend_name.clear();
  defaults(*model);
  if (int s = read_capability_flags(file.gguf, model->caps)) return static_cast<transcribe_status>(s);
  if (int s = read_language_lists(file.gguf, *model)) return static_cast<transcribe_status>(s);
  if constexpr (requires { model->vocab; }) return static_cast<transcribe_status>(model->vocab.load(file.gguf));
  return TRANSCRIBE_STATUS_OK;
}

// An optional UINT32 front-end value: absent leaves `out`, another type is 4
// ("<tag>: \"<key>\" has wrong type").
template <class T>
int read_optional_frontend_u32(const gguf_context* ctx, const char* key, T& out, const char* tag) {
  uint32_t v = 0;
  const int r = gguf_try_get_u32(ctx, key, v);
  if (r == 2) return load_error("%s: \"%s\" has wrong type", tag, key);
  if (r == 1) out = static_cast<T>(v);
  return 0;
}

// The stt.frontend.* keys into hyper-parameters that hold them under these names: the type, frame
// geometry, window, normalisation, dither, pre-emphasis and band edges are required; the padding,
// filterbank norm and centring have defaults; the chunk, sample and frame limits are optional.
// 0 or the first failing key's status.
template <class HParams>
int read_frontend_keys(const gguf_context* ctx, HParams& hp, const char* tag) {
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
  if (int s = gguf_require_strings(ctx, {{"stt.frontend.window", &hp.window}, {"stt.frontend.normalize", &hp.normalize}},
                                   tag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx,
                                {{"stt.frontend.dither", &hp.dither},
                                 {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                 {"stt.frontend.f_min", &hp.f_min},
                                 {"stt.frontend.f_max", &hp.f_max}},
                                tag)) {
    return s;
  }
  if (int s = gguf_get_string_or(ctx, "stt.frontend.pad_mode", hp.pad_mode, tag, "reflect")) return s;
  if (int s = gguf_get_string_or(ctx, "stt.frontend.mel_norm", hp.mel_norm, tag, "slaney")) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.center", hp.center, tag, true)) return s;
  if (int s = read_optional_frontend_u32(ctx, "stt.frontend.chunk_length", hp.chunk_length, tag)) return s;
  if (int s = read_optional_frontend_u32(ctx, "stt.frontend.n_samples", hp.n_samples, tag)) return s;
  return read_optional_frontend_u32(ctx, "stt.frontend.nb_max_frames", hp.nb_max_frames, tag);
}

// The front end of the stt.frontend.* values, for families whose hyper-parameters hold them under
// these names: the frame geometry, pre-emphasis, band edges, padding, window and normalisation.
template <class HParams>
FrontendConfig frontend_config(const HParams& hp) {
  FrontendConfig c = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = hp.f_min;
  c.f_max = hp.f_max;
  c.pad_mode = hp.pad_mode;
  c.window = hp.window;
  c.normalize = hp.normalize;
  return c;
}

// The file's optional front-end tables into the configuration, sized by its num_mels, n_fft and
// win_length: "frontend.mel_filterbank" (num_mels rows of n_fft / 2 + 1) and "frontend.window".
// An absent table leaves its vector empty; 0, or 4 for one of the wrong type or size (logged under
// the tag).
int read_frontend_tables(const transcribe_gguf_file& file, const char* tag, FrontendConfig& config);

// The file opened again for its tensor metadata (into `meta`, without data), closed when the handle
// goes; null when it cannot be opened.
using GgufHandle = std::unique_ptr<gguf_context, void (*)(gguf_context*)>;
GgufHandle open_weight_context(const std::string& path, ggml_context*& meta);

// Every weight of a model in one buffer of its primary backend. Freed in this order: the tensor
// metadata, the buffer, the backends.
struct OneBufferWeights {
  ggml_context* meta = nullptr;
  BackendSet backends;
  ggml_backend_buffer_t buffer = nullptr;

  OneBufferWeights() = default;
  OneBufferWeights(const OneBufferWeights&) = delete;
  OneBufferWeights& operator=(const OneBufferWeights&) = delete;
  ~OneBufferWeights();
};

// The middle of such a family's load: the weight context (4 when the file cannot be opened again),
// `bind` over it, the backends (the model's primary and its name stored), the buffer ("<tag>:
// ggml_backend_alloc_ctx_tensors failed" and 4) marked as weights, and the tensor data. 0 or the
// failing step's status.
int load_weights_one_buffer(const transcribe_gguf_file& file, const transcribe_model_load_params& params,
                            const char* tag, const std::function<int(ggml_context*)>& bind, OneBufferWeights& weights,
                            transcribe_model& model);

}  // namespace transcribe
