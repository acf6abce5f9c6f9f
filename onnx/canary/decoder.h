#pragma once
// Canary's greedy autoregressive decoding: the prompt fed once, then one token a step with the
// decoder's own layer states ("decoder_mems") fed back.
#include <cstdint>
#include <span>
#include <string>

#include "onnx/canary/vocab.h"
#include "onnx/session/session.h"

namespace olvane::onnx::canary::decoder {

// The text of the prompt and the predicted tokens, decoding at most max_length - prompt tokens.
EngineResult<std::string> decode(session::Session& decoder, const Ort::Value& embeddings, const Ort::Value& mask,
                                 std::span<const std::int64_t> prompt, const vocab::CanaryVocab& vocab,
                                 std::size_t max_length);

}  // namespace olvane::onnx::canary::decoder
