#pragma once
// The Qwen3-ASR tensor catalogue: handles into the model's weight context, bound by name with type
// and shape checks, and the chat-template token ids the prompt is made of.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "qwen3_asr/hparams.h"

namespace transcribe {
class Tokenizer;
struct TensorBinder;
}

namespace transcribe::qwen3_asr {

struct EncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderBlock {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed by the load
};

struct Tensors {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

// <|im_start|>, <|im_end|>, the line feed's piece, system, user, assistant.
struct ChatTokens {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

// Decoder layer i ("<stack>.<i>.*", "dec.blocks" here) of width h, query width q, key/value width
// g, head width hd and feed-forward width f; the Canary-Qwen and Fun-ASR-Nano decoders are named
// alike. 4 (logged under the binder's tag) at the first missing or mismatched tensor, or for gate
// and up of different types.
int bind_decoder_block(TensorBinder& b, const char* stack, int32_t i, int64_t h, int64_t q, int64_t g, int64_t hd,
                       int64_t f, DecoderBlock& l);

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Tensors& t);
// The six chat pieces looked up in order; 4 (logged) for the first one missing.
int resolve_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out);

}  // namespace transcribe::qwen3_asr
