#pragma once
// Scaled dot-product attention over heads already split and laid out [head_dim, T, heads, B], by
// ggml's fused flash kernel or by an explicit softmax. Shared by the Whisper, GigaAM, MedASR and
// Moonshine graphs; the score product also by the conformer's and Sortformer's attention.
#include "ggml.h"

namespace transcribe {

// The scores k·q of every key and query, [T_k, T_q, H, B], from k [hd, T_k, H_k, B] and q
// [hd, T_q, H, B] (views are read in place; H a multiple of H_k). The result may be a view whose
// rows are longer than T_k: make it contiguous before a softmax.
ggml_tensor* attention_scores(ggml_context* ctx, ggml_tensor* k, ggml_tensor* q);
// The same scores as an outer product over the head width (F32 k and q), the form attention_scores
// takes for narrow heads and many keys.
ggml_tensor* attention_scores_along_keys(ggml_context* ctx, ggml_tensor* k, ggml_tensor* q);
// The values v [hd, T_k, H_k, B] (a view is read in place) laid out for weight_values:
// [T_k', hd, H_k, B], the keys padded with zero rows to whole dot-product steps.
ggml_tensor* transpose_values(ggml_context* ctx, ggml_tensor* v);
// The attention probabilities [T_k, T_q, H, B] applied to values from transpose_values:
// [hd, T_q, H, B].
ggml_tensor* weight_values(ggml_context* ctx, ggml_tensor* vt, ggml_tensor* probs);

// q [hd, T_q, H, B], k and v [hd, T_k, H, B]; mask (F16 or F32) broadcastable onto the scores
// [T_k, T_q, H, B] in its last two dimensions, or null. Scores scaled by 1/sqrt(hd). Result
// [hd·H, T_q, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    bool use_flash);
// The same with the scores scaled by `scale`, for heads padded past the width the model was
// trained with.
ggml_tensor* attend_scaled(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                           bool use_flash, float scale);

}  // namespace transcribe
