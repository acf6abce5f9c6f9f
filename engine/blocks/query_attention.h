#pragma once
// The attention of a decoder step: one query per head over a long key/value cache, on the CPU.
// ggml's fused kernel takes such a query a key at a time, with a scalar exponential and a
// half-precision accumulator for each, and reads every key once for each query head of a group;
// over thousands of cached positions that took as long as the step's matrix products or longer.
// This one reads each key and value once for the whole group of query heads that share it,
// accumulates in F32, and splits the positions into chunks that every thread takes a share of.
#include "ggml.h"

namespace transcribe {

// Whether attend_one_query can take q [hd, 1, H, 1] over k and v [hd, n_kv, H_k] of `kv_type`:
// F16 or F32 keys and values, hd a multiple of 8, query heads in whole groups per key head, and a
// CPU with AVX2, FMA and F16C.
bool one_query_attention_fits(int64_t head_dim, int64_t n_head, int64_t n_head_kv, ggml_type kv_type);

// q [hd, 1, H, 1] (F32, contiguous), k and v views [hd, n_kv, H_k] whose rows are contiguous,
// mask F16 [n_kv, 1] (0 or -inf, or any bias) or none (every position open), query head h reading
// key head h / (H / H_k). Scores scaled by `scale`. Result [hd, H, 1, 1], as ggml's flash attention lays out its output.
ggml_tensor* attend_one_query(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale);

}  // namespace transcribe
