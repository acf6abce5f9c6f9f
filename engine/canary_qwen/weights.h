#pragma once
// The Canary-Qwen tensor catalogue: the FastConformer encoder (the Parakeet layout with every
// bias), the projection into the decoder's embedding space and the Qwen-style decoder, bound by
// name with type and shape checks; and the chat pieces the prompt is made of.
#include <cstdint>
#include <vector>

#include "canary_qwen/hparams.h"
#include "ggml.h"
#include "parakeet/weights.h"
#include "qwen3_asr/weights.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::canary_qwen {

using DecoderLayer = qwen3_asr::DecoderBlock;

struct Weights {
  parakeet::ParakeetWeights encoder;  // the stem and the blocks; the head fields stay empty
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the head
  std::vector<DecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
};

// <|im_start|>, <|im_end|>, user, assistant.
struct ChatTokens {
  int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w);
// The four chat pieces looked up in order; 4 (logged) for the first one missing.
int lookup_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out);

}  // namespace transcribe::canary_qwen
