/*
 * Generates text greedily, one token per decoder run. The first run gets the whole prompt with
 * empty states; each later run gets the newest token and the states returned by the run before.
 * The loop ends at the end token, when the repetition guard refuses a token, or when the length
 * limit is used up. tokens_text then turns the collected ids into the final string.
 */
#include "onnx/canary/decoder.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"
#include "onnx/decode/utf8.h"
#include "src/base/logging.h"

namespace olvane::onnx::canary::decoder {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::canary::decoder";

// Zeros of [layers, 1, 0, width] from the fixed dimensions the decoder declares for its states.
EngineResult<Ort::Value> empty_mems(const session::Session& decoder) {
  // The state size is read from the model's own input declaration, so decoders of different depth
  // or width work without a constant here.
  const auto* info = decoder.input("decoder_mems");
  if (!info) return std::unexpected(EngineError::inference("Decoder model missing 'decoder_mems' input"));
  if (info->type != ONNX_TYPE_TENSOR)
    return std::unexpected(EngineError::inference(fmt::format("decoder_mems input is not a tensor: {}", info->rendered)));
  if (info->shape.size() != 4)
    return std::unexpected(EngineError::inference(fmt::format("Expected 4D decoder_mems, got {}D", info->shape.size())));
  const std::int64_t layers = info->shape[0], width = info->shape[3];
  // ONNX Runtime reports a dynamic dimension as -1, which this test catches before it could become
  // a tensor size. The two middle dimensions are not checked, as they are replaced below.
  if (layers < 1 || width < 1)
    return std::unexpected(EngineError::inference(fmt::format(
        "decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", layers, width)));
  vorsaline::log::debug(kTarget, "Decoder cache dimensions: num_layers={}, hidden_dim={}", layers, width);
  // The third dimension is the number of past positions, zero at the start: 10 layers of width
  // 1024 give [10, 1, 0, 1024], a tensor without elements.
  const std::array<std::int64_t, 4> shape{layers, 1, 0, width};
  return session::zeros_tensor(shape);
}

std::string tokens_text(const vocab::CanaryVocab& vocab, std::span<const std::int64_t> ids) {
  std::string joined;
  for (auto id : ids) {
    auto found = vocab.id_to_token.find(id);
    // An id without a vocabulary entry is left out of the text rather than treated as an error.
    if (found == vocab.id_to_token.end()) continue;
    const std::string& text = found->second;
    // The ids still begin with the prompt, so control tokens written like "<|x|>" are dropped
    // here; a lone "<" is kept as text.
    if (text.size() > 1 && text.starts_with("<|")) continue;
    joined += decode::tokens::low_lines_to_spaces(text);
  }
  // The pieces are joined without a separator and trimmed only at the ends, which keeps the spaces
  // between words.
  return std::string(decode::utf8::trim(joined));
}

}  // namespace

EngineResult<std::string> decode(session::Session& decoder, const Ort::Value& embeddings, const Ort::Value& mask,
                                 std::span<const std::int64_t> prompt, const vocab::CanaryVocab& vocab,
                                 std::size_t max_length) {
  auto mems = empty_mems(decoder);
  if (!mems) return std::unexpected(mems.error());
  std::vector<std::int64_t> tokens(prompt.begin(), prompt.end());
  // A prompt of 9 tokens and a limit of 100 leave 91 steps. The comparison keeps the unsigned
  // subtraction from wrapping when the prompt alone reaches the limit.
  const std::size_t steps = max_length > prompt.size() ? max_length - prompt.size() : 0;
  vorsaline::log::debug(kTarget, "Starting autoregressive decode with {} prompt tokens, max_steps={}", prompt.size(), steps);
  decode::greedy::RepetitionGuard guard;
  for (std::size_t step = 0; step < steps; ++step) {
    // Only an empty prompt can lead here, as the list never shrinks; back() below needs at least
    // one token.
    if (tokens.empty()) return std::unexpected(EngineError::inference("Token list is empty"));
    // The whole prompt once; afterwards only the newest token, the states carry the rest.
    const std::span<const std::int64_t> feed =
        step == 0 ? std::span<const std::int64_t>(tokens) : std::span<const std::int64_t>(&tokens.back(), 1);
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(feed.size())};
    auto ids = session::make_tensor<std::int64_t>(feed, shape);
    if (!ids) return std::unexpected(ids.error());
    const std::array<session::NamedValue, 4> inputs{
        session::NamedValue{"input_ids", &*ids}, session::NamedValue{"encoder_embeddings", &embeddings},
        session::NamedValue{"encoder_mask", &mask}, session::NamedValue{"decoder_mems", &*mems}};
    auto out = decoder.run(inputs);
    if (!out) return std::unexpected(out.error());
    auto logits = out->take("logits");
    if (!logits) return std::unexpected(logits.error());
    auto next = decode::greedy::last_position_argmax(*logits, "logits");
    if (!next) return std::unexpected(EngineError::inference(fmt::format("Failed to extract logits: {}", next.error().detail())));
    // The end token is tested first and so never reaches the guard. Neither it nor a refused token
    // is added to the text.
    if (*next == vocab.eos_id || !guard.accept(*next)) {
      vorsaline::log::debug(kTarget, "Decode stopped at step {}", step);
      break;
    }
    vorsaline::log::debug(kTarget, "Step {}: predicted token ID {}", step, *next);
    tokens.push_back(*next);
    // Read only after the stop test, so the last run needs no states; on other runs their absence
    // is an error, because the next step feeds a single token and depends on them.
    auto hidden = out->take("decoder_hidden_states", "Missing decoder_hidden_states output");
    if (!hidden) return std::unexpected(hidden.error());
    *mems = std::move(*hidden);
  }
  return tokens_text(vocab, tokens);
}

}  // namespace olvane::onnx::canary::decoder
