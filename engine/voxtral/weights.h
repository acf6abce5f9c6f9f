#pragma once
// The Voxtral tensor catalogue: handles into the model's weight context, bound by name with type
// and shape checks, and the control tokens of the instruction prompt.
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "voxtral/hparams.h"
#include "whisper/tensors.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::voxtral {

// The audio encoder is Whisper's: the same fifteen tensors per block.
using EncoderBlock = whisper::EncoderBlock;

struct DecoderBlock {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed by the load
};

struct Tensors {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor *proj1_w = nullptr, *proj2_w = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

// bos, [INST], [BEGIN_AUDIO], [/INST], [TRANSCRIBE], eos.
struct ControlTokens {
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Tensors& t);
// The four instruction pieces looked up in order, then bos and eos from the tokenizer; 4 (logged)
// for the first one missing.
int resolve_control_tokens(const Tokenizer& tokenizer, ControlTokens& out);

}  // namespace transcribe::voxtral
