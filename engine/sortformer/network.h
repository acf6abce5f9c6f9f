#pragma once
// The diarization network of one inference pass: the FastConformer encoder over pre-encoded frames
// with full attention, a projection to the transformer's width, the post-LN transformer and the
// sigmoid speaker head.
#include "ggml.h"
#include "sortformer/weights.h"

namespace transcribe::sortformer {

// One post-LN transformer layer (ReLU feed-forward) over x [e, t] with h heads: [e, t].
ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int e, int h, int t);

// The encoder output [D, G] through the projection, the transformer layers, ReLU, fc1, ReLU and the
// single-speaker head: probabilities [S, G]. The projection and the transformer output go to
// `projected` and `transformed` when given.
ggml_tensor* speaker_head(ggml_context* ctx, const Diarizer& d, ggml_tensor* encoded, ggml_tensor** projected = nullptr,
                          ggml_tensor** transformed = nullptr);

// The whole pass on pre-encoded frames x [D, G] with the positional table pos [D, 2G - 1]:
// probabilities [S, G]; null when a layer cannot be built.
ggml_tensor* diarization_network(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, ggml_tensor* pos);

}  // namespace transcribe::sortformer
