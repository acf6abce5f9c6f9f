#pragma once
// Self-attention of the Granite conformer: the sequence is cut into blocks of a fixed number of
// frames, every frame attends only to the frames of its own block, and relative positions enter
// in the Shaw manner (a learned embedding per query-key offset, picked through an index table and
// multiplied with the query). The caller prepares the zero padding, the index table and the block
// mask; both Granite families use it.
#include <cstdint>

#include "ggml.h"

namespace transcribe::granite_conformer {

// norm_b and bo may be null. wq [D, H·dh]; wkv [D, 2·H·dh], key rows first; rel_pos_emb [dh, R];
// wo [H·dh, D].
struct ShawAttnWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wkv = nullptr;
  ggml_tensor* rel_pos_emb = nullptr;
  ggml_tensor *wo = nullptr, *bo = nullptr;
};

// x [D, T_enc, B]; zero_pad [D, n_blocks·block − T_enc, B] of zeros (needed when T_enc falls short
// of n_blocks·block); rel_index I32 [block·block], row-major with the query position as the row,
// each entry a row of rel_pos_emb; block_mask F32 [block (keys), block (queries), 1, n_blocks·B],
// added to the scores of every head. Result [D, T_enc, B], or null (logged) without the padding it
// needs or when T_enc does not fit the blocks.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_index,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_heads, int dh, float eps,
                             int block, int n_blocks, int T_enc);

}  // namespace transcribe::granite_conformer
