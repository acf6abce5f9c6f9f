#pragma once
// Scaled dot-product attention over heads already split and laid out [head_dim, T, heads, B], by
// ggml's fused flash kernel or by an explicit softmax. Shared by the Whisper, GigaAM, MedASR and
// Moonshine graphs.
#include "ggml.h"

namespace transcribe {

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
