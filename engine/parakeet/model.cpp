/*
 * Loads a Parakeet model from a GGUF file and publishes the family's load, session, run and stream
 * functions in one operations table. The load checks hyper-parameters and front end first, then
 * binds the tensors, picks backends, allocates the weights and fills them. What depends on weight
 * values follows: regrouped Q8_0 rows, folded batch norms, promoted pointwise weights and the
 * decoder. Results stay in the ParakeetModel, whose destructor frees them. An embedded diarizer
 * shares the model's tensor context but gets its own batch norm buffer and front end.
 */
#include "parakeet/model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "blocks/q8_product.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/records.h"
#include "gguf.h"
#include "parakeet/run.h"
#include "parakeet/stream.h"
#include "runtime/env.h"
#include "runtime/tensors.h"
#include "runtime/gguf_meta.h"
#include "runtime/threads.h"
#include "sortformer/model.h"

namespace transcribe::parakeet {

// Designated initializers must follow the order in which transcribe_arch_ops declares its fields,
// and a field left out is value-initialized, so a new entry has to go in its declared place.
const transcribe_arch_ops kParakeetOps = {
    .name = "parakeet",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .stream_prepare = &stream_prepare,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .ext_check = &ext_check,
};

// A load can stop at any step, so each context is tested for null before it is freed. The backends
// go last because the buffers were allocated on them.
ParakeetModel::~ParakeetModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  safe_backend_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  safe_backend_buffer_free(diar_bn_buffer);
  if (diar_bn_ctx != nullptr) ggml_free(diar_bn_ctx);
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  for (ggml_backend_buffer_t buffer : weights_buffers) safe_backend_buffer_free(buffer);
  backends.reset();
}

// Handed to begin_load, so these values are set before the hyper-parameters are read; load then
// fills in streaming and the longest audio from those. The feature bit is OR-ed in to keep bits
// already set.
void set_capabilities(ParakeetModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  m.features |= kFamilyFeatureBit;
}

bool ext_check(const transcribe_model* model, int kind, uint32_t tag) {
  // Run extensions are never accepted; a stream extension must be the one of the model's style.
  if (model == nullptr || kind != TRANSCRIBE_EXT_STREAM) return false;
  // A model of the regular style matches neither pair, so it accepts no stream extension at all.
  const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
  return (style == kStyleChunkedLimited && tag == make_tag("PKST")) ||
         (style == kStyleChunkedLimitedWithRc && tag == make_tag("PKBS"));
}

int fold_layer_batch_norms(std::vector<LayerTensors>& layers, int32_t d_model, ggml_backend_t backend,
                           ggml_context*& ctx, ggml_backend_buffer_t& buffer, const char* tag) {
  // Room for two tensor headers per layer plus a little slack: 24 layers need 48 headers. The
  // final true keeps tensor data out of this context; it comes from the backend buffer.
  ggml_init_params ip{ggml_tensor_overhead() * 2 * layers.size() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  // All the tensors must exist before the allocation below, which places whatever the context
  // holds in one buffer. On failure nothing is freed here: ctx and buffer are the caller's
  // variables, so the caller still owns what was made.
  for (LayerTensors& l : layers) {
    l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
    l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
  }
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<float> scale, shift;
  // The two host vectors are reused from layer to layer, since each tensor_set copies them out
  // before the next fold overwrites them.
  for (LayerTensors& l : layers) {
    if (!fold_batch_norm(l.bn_w, l.bn_b, l.bn_mean, l.bn_var, scale, shift, tag)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return 0;
}

// Needs the weight data already loaded, because the fold reads the norm's stored values.
int fuse_batch_norm(ParakeetModel& m) {
  return fold_layer_batch_norms(m.weights.layers, m.hparams.d_model, m.backends.backends.back(), m.bn_ctx, m.bn_buffer,
                                "parakeet decoder");
}

int promote_pointwise_weights(ParakeetModel& m) {
  return promote_layer_pointwise(m.weights.layers, m.backends, "parakeet", m.promoted_ctx, m.promoted_buffer);
}

namespace {

// The tokenizer must name every id the head can emit, or words would vanish from the text.
int check_vocabulary(const ParakeetModel& m) {
  const ParakeetHParams& hp = m.hparams;
  // One output is the blank, which has no text, so it is not counted. With 1025 outputs, 1024 ids
  // need a token: a tokenizer of 1024 passes, one of 1023 is refused, and a larger one is
  // accepted.
  const int64_t emitted = hp.head_kind == kHeadCtc ? hp.ctc_classes - 1 : hp.predictor_vocab - 1;
  if (emitted > static_cast<int64_t>(m.vocab.tokens.size())) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet: the head emits %lld token ids but the tokenizer has %zu tokens",
        static_cast<long long>(emitted), m.vocab.tokens.size());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return 0;
}

// The diarizer a file embeds: the stt.sortformer.* keys and the tensors under the file's prefix.
int load_diarizer(const transcribe_gguf_file& file, ParakeetModel& m) {
  bool embedded = false;
  if (int s = gguf_get_bool_or(file.gguf, "stt.parakeet.diarizer.embedded", embedded, "parakeet", false)) return s;
  // Success with m.diarizer left null, which is how load knows later to skip the diarizer's steps.
  if (!embedded) return 0;
  std::string prefix;
  if (int s = gguf_get_string_or(file.gguf, "stt.parakeet.diarizer.tensor_prefix", prefix, "parakeet", "sortformer.")) {
    return s;
  }
  m.diarizer = std::make_unique<sortformer::Diarizer>();
  return sortformer::load_embedded(file.gguf, m.tensor_ctx, prefix.c_str(), *m.diarizer);
}

// The Q8_0 matrices of the list whose rows go to the grouped kernel (TRANSCRIBE_NO_Q8_GROUPS keeps
// ggml's product, to compare the two), several at a time: one by one, a 0.6B model's take a third
// of a second.
void regroup_products(const std::vector<const ggml_tensor*>& multiplied) {
  if (env_flag("TRANSCRIBE_NO_Q8_GROUPS")) return;
  std::vector<ggml_tensor*> fit;
  for (const ggml_tensor* t : multiplied) {
    auto* w = const_cast<ggml_tensor*>(t);
    if (q8_regroup_fits(w)) fit.push_back(w);
  }
  if (fit.empty()) return;
  // Each thread claims the next index with an atomic increment, so no matrix is regrouped twice
  // and a thread that gets small ones simply takes more.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < fit.size(); i = next++) regroup_q8_rows(fit[i]);
  };
  // hardware_concurrency may answer 0, hence the floor of one. Five matrices on 16 hardware
  // threads give n = 5: four helpers and the calling thread.
  const size_t n = std::min<size_t>({fit.size(), 8, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < n; ++i) helpers.emplace_back(work);
  work();
  // The helpers use next and fit by reference, so they must finish before this function returns.
  for (std::thread& h : helpers) h.join();
  log(TRANSCRIBE_LOG_INFO, "parakeet: %zu Q8_0 weight matrices regrouped by eight rows", fit.size());
}

}  // namespace

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  ParakeetModel* m = nullptr;
  if (auto s = begin_load(file, kParakeetOps, "tdt-0.6b-v2", &set_capabilities, out, m)) return s;
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  const ParakeetHParams& hp = m->hparams;
  // Only the models that can stream say so, whatever the file's capability keys say.
  m->caps.streaming = can_stream(hp) ? 1 : 0;
  // Attention memory grows with the square of the input, so the input is capped.
  m->caps.max_audio_ms = static_cast<int64_t>(std::floor(hp.pos_emb_max_len * encoder_frame_ms(hp)));

  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.normalize = hp.normalize;
  fc.pad_mode = "constant";
  if (auto problem = validate_frontend_config(fc)) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet: %s", problem->c_str());
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  m->frontend = std::make_unique<MelFrontend>(fc);

  // The handle is kept until load_tensor_data has used it, then released further down.
  GgufHandle g = open_weight_context(file.path, m->tensor_ctx);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (int s = bind_tensors(m->tensor_ctx, m->hparams, m->weights)) return static_cast<transcribe_status>(s);
  // Checked before any backend is chosen or weight memory allocated, so a mismatched file fails
  // early.
  if (int s = check_vocabulary(*m)) return static_cast<transcribe_status>(s);
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), "parakeet",
                              m->backends)) {
    return static_cast<transcribe_status>(s);
  }
  m->backend = m->backends.primary;
  m->backend_name = ggml_backend_name(m->backends.primary);
  // The encoder's projections and feed-forward matrices; the decoder's weights are read back to the
  // host and the pointwise convolutions may be promoted, so they keep the plain layout.
  std::vector<const ggml_tensor*> multiplied = {m->weights.stem.out_w};
  // Nine matrices per layer plus the stem's one: 24 layers list 217. The same list guides both the
  // allocation and the regrouping.
  for (const LayerTensors& l : m->weights.layers) {
    multiplied.insert(multiplied.end(), {l.ff1_w1, l.ff1_w2, l.q_w, l.k_w, l.v_w, l.out_w, l.pos_w, l.ff2_w1, l.ff2_w2});
  }
  if (int s = allocate_weights(m->tensor_ctx, m->backends, multiplied, m->weights_buffers, "parakeet")) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = load_tensor_data(file.path.c_str(), g.get(), m->tensor_ctx, "parakeet")) return static_cast<transcribe_status>(s);
  // Must follow the data load, as it rearranges values already in the tensors.
  regroup_products(multiplied);
  if (int s = load_diarizer(file, *m)) return static_cast<transcribe_status>(s);
  g.reset();
  // A layer norm takes its statistics from each input, so only batch norms can be folded ahead of
  // time.
  if (hp.conv_norm_type == kBatchNorm) {
    if (int s = fuse_batch_norm(*m)) return static_cast<transcribe_status>(s);
  }
  if (int s = promote_pointwise_weights(*m)) return static_cast<transcribe_status>(s);
  if (int s = build_decoder(m->hparams, m->weights, m->decoder)) return static_cast<transcribe_status>(s);
  if (m->diarizer) {
    if (int s = sortformer::fuse_embedded_batch_norm(*m->diarizer, m->backends.backends.back(), m->diar_bn_ctx,
                                                     m->diar_bn_buffer)) {
      return static_cast<transcribe_status>(s);
    }
    m->diar_frontend = sortformer::make_frontend(m->diarizer->hparams);
    if (!m->diar_frontend) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Announced only once the diarizer's weights, batch norm and front end are all in place.
    m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  }
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  return new_session<ParakeetSession>(model, kParakeetOps, params, out);
}

}  // namespace transcribe::parakeet
