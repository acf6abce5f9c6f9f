#include "gigaam/model.h"

#include <chrono>

#include "core/log.h"
#include "core/loader.h"
#include "gigaam/run.h"
#include "runtime/tensors.h"

namespace transcribe::gigaam {

const transcribe_arch_ops kGigaamOps = {
    .name = "gigaam",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

GigaamModel::~GigaamModel() {
  if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
  safe_backend_buffer_free(weights_buffer);
  backends.reset();
}

void set_capabilities(GigaamModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 0;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.max_audio_ms = 25000;
  m.features |= uint64_t{1} << 3;
}

namespace {

constexpr const char* kDecoderTag = "gigaam decoder";

// A host copy of a tensor that must hold `expected` values.
bool host_copy(const ggml_tensor* t, size_t expected, std::vector<float>& out) {
  if (!read_tensor_to_f32(t, out, kDecoderTag)) return false;
  if (out.size() != expected) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds %zu values, expected %zu", kDecoderTag, t->name, out.size(),
        expected);
    return false;
  }
  return true;
}

}  // namespace

int init_host_decoder(const GigaamTensors& t, const GigaamHParams& hp, GigaamHostDecoder& dec) {
  const auto d = static_cast<size_t>(hp.d_model), c = static_cast<size_t>(hp.classes());
  dec.d_enc = hp.d_model;
  dec.blank = hp.classes() - 1;
  if (hp.head_kind == kHeadCtc) {
    dec.head_kind = parakeet::kHeadCtc;
    dec.n_classes = hp.head_classes;
    return host_copy(t.ctc_w, c * d, dec.ctc_w) && host_copy(t.ctc_b, c, dec.ctc_b) ? 0 : 4;
  }
  const auto h = static_cast<size_t>(hp.pred_hidden), j = static_cast<size_t>(hp.joint_hidden);
  dec.head_kind = parakeet::kHeadRnnt;
  dec.pred_hidden = hp.pred_hidden;
  dec.pred_vocab = hp.pred_vocab;
  dec.joint_h = hp.joint_hidden;
  dec.joint_n = hp.joint_classes;
  dec.activation = "relu";
  dec.max_symbols = 10;
  dec.lstm.assign(t.lstm.size(), parakeet::LstmLayerWeights{});
  bool ok = host_copy(t.embed, c * h, dec.embed);
  for (size_t i = 0; i < t.lstm.size() && ok; ++i) {
    ok = host_copy(t.lstm[i].wx, 4 * h * h, dec.lstm[i].wx) && host_copy(t.lstm[i].wh, 4 * h * h, dec.lstm[i].wh) &&
         host_copy(t.lstm[i].bias, 4 * h, dec.lstm[i].bias);
  }
  ok = ok && host_copy(t.joint_enc_w, j * d, dec.enc_w) && host_copy(t.joint_enc_b, j, dec.enc_b) &&
       host_copy(t.joint_pred_w, j * h, dec.pred_w) && host_copy(t.joint_pred_b, j, dec.pred_b) &&
       host_copy(t.joint_out_w, c * j, dec.out_w) && host_copy(t.joint_out_b, c, dec.out_b);
  return ok ? 0 : 4;
}

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  auto* m = new GigaamModel();
  *out = m;
  m->ops = &kGigaamOps;
  m->variant = file.variant.empty() ? "gigaam-v3-e2e-rnnt" : file.variant;
  m->backend_name.clear();
  set_capabilities(*m);
  if (int s = read_capability_flags(file.gguf, m->caps)) return static_cast<transcribe_status>(s);
  if (int s = read_language_lists(file.gguf, *m)) return static_cast<transcribe_status>(s);
  if (int s = m->vocab.load(file.gguf)) return static_cast<transcribe_status>(s);
  if (int s = read_hparams(file.gguf, m->hparams)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = 25000;

  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->tensors); };
  if (int s = load_weights_one_buffer(file, params, "gigaam", bind, m->tensor_ctx, m->backends, m->weights_buffer, *m)) {
    return static_cast<transcribe_status>(s);
  }
  if (int s = init_host_decoder(m->tensors, m->hparams, m->host_decoder)) return static_cast<transcribe_status>(s);
  if (int s = init_host_frontend(m->host_frontend, m->hparams, m->tensors)) return static_cast<transcribe_status>(s);
  m->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kGigaamOps) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto* s = new GigaamSession();
  *out = s;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
