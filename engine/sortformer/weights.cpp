/*
 * Ties a speaker diarizer's weights to the tensors of a ggml context by name, checking shape and
 * type as it goes. Binding has two halves, encoder and head, that take the same prefix, so one
 * body of code serves a Sortformer file and a diarizer held inside a host model's file.
 * load_embedded runs both after the hyperparameters are read, because the expected widths and
 * layer count come from them. Folding the batch norms is a separate call, to be made once the
 * tensors hold their data, since it works on their values.
 */
#include "sortformer/weights.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "parakeet/model.h"
#include "runtime/tensors.h"

namespace transcribe::sortformer {
namespace {

using Types = TensorTypes;

// Binds the head's tensors in catalogue order: the shape rule of the catalogue (ne0 and, for a
// matrix, ne1), and the types and rank the graph can take.
struct HeadBinder {
  ggml_context* meta;
  std::string prefix;
  // Sticky: after the first failure every later bind returns at once, so a bad file logs one error
  // and the remaining slots stay as they were.
  bool ok = true;

  // Leaving ne1 at -1 marks a vector, whose second dimension is not compared here but is passed to
  // check_tensor as 1. It also picks the type rule: a matrix may have any type allowed for
  // weights, a vector must be f32.
  void bind(ggml_tensor*& slot, const std::string& name, int64_t ne0, int64_t ne1 = -1) {
    if (!ok) return;
    const std::string full = prefix + name;
    ggml_tensor* t = ggml_get_tensor(meta, full.c_str());
    if (t == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
      ok = false;
      return;
    }
    if (t->ne[0] != ne0 || (ne1 >= 0 && t->ne[1] != ne1)) {
      log(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", full.c_str(),
          static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(ne0),
          static_cast<long long>(ne1));
      ok = false;
      return;
    }
    const int64_t n1 = ne1 >= 0 ? ne1 : 1;
    slot = check_tensor(meta, full.c_str(), ne1 >= 0 ? Types::weight : Types::f32, {ne0, n1}, "sortformer");
    ok = slot != nullptr;
  }
};

}  // namespace

int bind_encoder_tensors(ggml_context* meta, const parakeet::ParakeetHParams& encoder, parakeet::ParakeetWeights& w,
                         const char* prefix) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, "sortformer", true, prefix != nullptr ? prefix : "", "conformer tensor"};
  parakeet::bind_encoder(b, encoder, w);
  return b.ok ? 0 : 4;
}

int bind_head_tensors(ggml_context* meta, const SortformerHParams& hp, SortformerHeadWeights& w, const char* prefix) {
  if (meta == nullptr) return 1;
  HeadBinder b{meta, prefix != nullptr ? prefix : ""};
  const int64_t d = hp.enc_d_model, e = hp.tf_d_model, f = hp.tf_d_ff, s = hp.max_speakers;
  // Matrix shapes read as input width, then output width: the projection takes encoder rows of d
  // values to rows of e, and its bias has the output width e.
  b.bind(w.encoder_proj_w, "diar.encoder_proj.weight", d, e);
  b.bind(w.encoder_proj_b, "diar.encoder_proj.bias", e);
  // Replaces any layers from an earlier bind, so the vector's length matches the layer count even
  // when binding stops part way.
  w.layers.assign(static_cast<size_t>(hp.tf_n_layers), TransformerLayerWeights{});
  for (int32_t i = 0; i < hp.tf_n_layers && b.ok; ++i) {
    TransformerLayerWeights& l = w.layers[static_cast<size_t>(i)];
    const std::string p = "tf.blocks." + std::to_string(i) + ".";
    b.bind(l.norm_1_w, p + "norm_1.weight", e);
    b.bind(l.norm_1_b, p + "norm_1.bias", e);
    b.bind(l.q_w, p + "attn.q.weight", e, e);
    b.bind(l.q_b, p + "attn.q.bias", e);
    b.bind(l.k_w, p + "attn.k.weight", e, e);
    b.bind(l.k_b, p + "attn.k.bias", e);
    b.bind(l.v_w, p + "attn.v.weight", e, e);
    b.bind(l.v_b, p + "attn.v.bias", e);
    b.bind(l.out_w, p + "attn.out.weight", e, e);
    b.bind(l.out_b, p + "attn.out.bias", e);
    b.bind(l.norm_2_w, p + "norm_2.weight", e);
    b.bind(l.norm_2_b, p + "norm_2.bias", e);
    b.bind(l.ff_in_w, p + "ff.in.weight", e, f);
    b.bind(l.ff_in_b, p + "ff.in.bias", f);
    b.bind(l.ff_out_w, p + "ff.out.weight", f, e);
    b.bind(l.ff_out_b, p + "ff.out.bias", e);
  }
  b.bind(w.fc1_w, "diar.fc1.weight", e, e);
  b.bind(w.fc1_b, "diar.fc1.bias", e);
  b.bind(w.single_spk_head_w, "diar.single_spk_head.weight", e, s);
  b.bind(w.single_spk_head_b, "diar.single_spk_head.bias", s);
  b.bind(w.spk_head_w, "diar.spk_head.weight", 2 * e, s);
  b.bind(w.spk_head_b, "diar.spk_head.bias", s);
  return b.ok ? 0 : 4;
}

int fuse_batch_norm(parakeet::ParakeetWeights& w, int32_t d_model, ggml_backend_t backend, ggml_context*& ctx,
                    ggml_backend_buffer_t& buffer) {
  return parakeet::fold_layer_batch_norms(w.layers, d_model, backend, ctx, buffer, "sortformer");
}

int load_embedded(const gguf_context* gguf, ggml_context* meta, const char* prefix, Diarizer& out) {
  if (gguf == nullptr || meta == nullptr) return 1;
  // A non-zero status goes straight back to the caller; out then keeps whatever the earlier steps
  // filled in.
  if (int s = read_hparams(gguf, out.hparams)) return s;
  out.encoder = encoder_config(out.hparams);
  if (int s = bind_encoder_tensors(meta, out.encoder, out.encoder_weights, prefix)) return s;
  return bind_head_tensors(meta, out.hparams, out.head, prefix);
}

int fuse_embedded_batch_norm(Diarizer& diarizer, ggml_backend_t backend, ggml_context*& ctx,
                             ggml_backend_buffer_t& buffer) {
  return fuse_batch_norm(diarizer.encoder_weights, diarizer.encoder.d_model, backend, ctx, buffer);
}

}  // namespace transcribe::sortformer
