/*
 * Loads an encoder, a decoder and a token list, then turns audio samples into text with them. The
 * encoder runs once per call, and its cross-attention tensors go unchanged into every decoder
 * step. The first step feeds the whole prompt; each later one feeds just the token last predicted,
 * while the self-attention caches and the offset stand for the positions before it. The loop ends
 * on the end-of-text id, the repetition guard or the token limit, and the collected ids are then
 * joined into text.
 */
#include "onnx/cohere/cohere.h"

#include <algorithm>

#include <fmt/format.h>

#include "onnx/decode/greedy.h"
#include "onnx/decode/spm_join.h"
#include "src/base/logging.h"

namespace olvane::onnx::cohere {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::cohere";

using session::NamedValue;

// The two Chinese script variants fold to "zh" before the vocabulary check, so "zh-Hant" stays
// "zh" only if "<|zh|>" is a known token. The fallback "en" is not checked itself: if it has no
// token either, prompt_tokens leaves both language tags out.
std::string language_code(const std::optional<std::string>& language, const CohereModel& model) {
  std::string code = language.value_or("auto");
  if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
  if (code == "auto") code = "en";
  if (!model.token_ids.contains(fmt::format("<|{}|>", code))) code = "en";
  return code;
}

// The caches are fed back as the next step's inputs, so they must keep the one shape the decoder
// was given.
EngineResult<Ort::Value> take_cache(session::RunOutputs& outputs, std::string_view name) {
  auto value = take_output(outputs, name);
  if (!value) return value;
  auto view = session::tensor_view<float>(*value, name);
  if (!view) return std::unexpected(view.error());
  // The comparison covers the number of dimensions as well as their sizes, so a cache of another
  // rank is refused too.
  if (!std::ranges::equal(view->shape, kCacheShape))
    return std::unexpected(EngineError::inference(fmt::format("{} has shape [{}], expected [{}]", name,
                                                              fmt::join(view->shape, ", "), fmt::join(kCacheShape, ", "))));
  return value;
}

// True when the decoder declares the output as a float tensor of the cache shape, so that a run can
// write it into a tensor of the engine's.
bool fixed_cache_output(const session::Session& decoder, std::string_view name) {
  // An output that is not declared, or has a dimension declared as anything but the size in
  // kCacheShape, makes this false, and transcribe then takes the caches from each run's outputs
  // instead.
  auto declared = std::ranges::find(decoder.outputs(), name, &session::ValueInfo::name);
  return declared != decoder.outputs().end() && declared->type == ONNX_TYPE_TENSOR &&
         declared->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && std::ranges::equal(declared->shape, kCacheShape);
}

EngineResult<session::Session> open(std::string_view role, const std::filesystem::path& path) {
  vorsaline::log::info(kTarget, "Loading Cohere {} from {}...", role, path.string());
  return session::create_session(path);
}

}  // namespace

// Skipping an unknown text makes the result shorter than the input, so transcribe derives its
// limits and offsets from the returned size and not from nine.
std::vector<std::uint64_t> prompt_tokens(const CohereModel& model, std::span<const std::string> texts) {
  std::vector<std::uint64_t> ids;
  for (const auto& text : texts) {
    auto found = model.token_ids.find(text);
    if (found == model.token_ids.end()) {
      vorsaline::log::warn(kTarget, "Prompt token not found in vocab: {}", text);
      continue;
    }
    ids.push_back(found->second);
  }
  return ids;
}

std::string resolve_input_name(std::span<const std::string> names, std::string_view preferred,
                               std::span<const std::string_view> alternatives) {
  auto declared = [&](std::string_view name) { return std::ranges::find(names, name) != names.end(); };
  if (declared(preferred)) return std::string(preferred);
  for (auto alt : alternatives)
    if (declared(alt)) return std::string(alt);
  return std::string(preferred);
}

// Each name is resolved on its own, so a decoder may mix the two layouts. The result is filled by
// position: the order of these calls must match the order of the fields in DecoderInputNames, as a
// swap of two strings would still compile.
DecoderInputNames decoder_input_names(std::span<const std::string> names) {
  using Alts = std::span<const std::string_view>;
  static constexpr std::string_view tokens[] = {"input_ids"};
  static constexpr std::string_view self_keys[] = {"past_key_values", "past_key_values.key"};
  static constexpr std::string_view self_values[] = {"past_key_values.value"};
  static constexpr std::string_view cross_keys[] = {"encoder_kv_cache.key"};
  static constexpr std::string_view cross_values[] = {"encoder_kv_cache.value"};
  static constexpr std::string_view offset[] = {"cache_position"};
  return {resolve_input_name(names, "tokens", Alts(tokens)),
          resolve_input_name(names, "in_n_layer_self_k_cache", Alts(self_keys)),
          resolve_input_name(names, "in_n_layer_self_v_cache", Alts(self_values)),
          resolve_input_name(names, "n_layer_cross_k", Alts(cross_keys)),
          resolve_input_name(names, "n_layer_cross_v", Alts(cross_values)),
          resolve_input_name(names, "offset", Alts(offset))};
}

EngineResult<Ort::Value> take_output(session::RunOutputs& outputs, std::string_view name) {
  return outputs.take(name, fmt::format("Missing expected output: {}", name));
}

EngineResult<CohereModel> load(const std::filesystem::path& dir) {
  // All three paths are resolved before a session is opened, so a file that cannot be found is
  // reported without first loading a model.
  auto encoder_path =
      session::resolve_model_file(dir, "cohere-encoder.int8.onnx", "encoder_model.int8.onnx", "cohere-encoder.int4.onnx");
  if (!encoder_path) return std::unexpected(encoder_path.error());
  auto decoder_path = session::resolve_model_file(dir, "cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx",
                                                  "cohere-decoder.int4.onnx");
  if (!decoder_path) return std::unexpected(decoder_path.error());
  auto vocab_path = session::resolve_model_file(dir, "tokens.txt", "vocabulary.txt", "tokens.txt");
  if (!vocab_path) return std::unexpected(vocab_path.error());
  auto encoder = open("encoder", *encoder_path);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = open("decoder", *decoder_path);
  if (!decoder) return std::unexpected(decoder.error());
  auto vocab = decode::tokens::load_vocab_list(*vocab_path);
  if (!vocab) return std::unexpected(vocab.error());
  auto token_ids = decode::tokens::special_tokens(vocab->tokens);
  std::string input_name = encoder->inputs().empty() ? std::string("audio") : encoder->inputs().front().name;
  std::vector<std::string> names;
  for (const auto& in : decoder->inputs()) names.push_back(in.name);
  auto eos = token_ids.find("<|endoftext|>");
  const std::int64_t eos_id = eos == token_ids.end() ? kDefaultEosId : static_cast<std::int64_t>(eos->second);
  // The input names and the end-of-text id were copied out above, because the sessions and the
  // token map are given up by these moves.
  return CohereModel{std::move(*encoder), std::move(*decoder), std::move(*vocab), std::move(token_ids),
                     std::move(input_name), std::move(names), eos_id};
}

EngineResult<TranscriptionResult> transcribe(CohereModel& model, std::span<const float> samples,
                                             const std::optional<std::string>& language) {
  if (samples.empty()) return TranscriptionResult{};
  const std::string code = language_code(language, model);
  const std::string tag = fmt::format("<|{}|>", code);
  const std::array<std::string, 9> texts{"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
                                         "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
  const auto prompt = prompt_tokens(model, texts);
  // The test comes before the subtraction because the sizes are unsigned and would wrap for a
  // prompt longer than the context. With nine prompt ids, 1024 - 9 = 1015 positions remain, so the
  // limit is kMaxNewTokens, 512.
  const std::size_t max_new = std::min(prompt.size() >= kContext ? 0 : kContext - prompt.size(), kMaxNewTokens);

  const std::array<std::int64_t, 2> wave_shape{1, static_cast<std::int64_t>(samples.size())};
  auto wave = session::make_tensor<float>(samples, wave_shape);
  if (!wave) return std::unexpected(wave.error());
  // The entry holds pointers to the name and the tensor, so both must outlive the run.
  const std::array<NamedValue, 1> enc_in{NamedValue{model.encoder_input_name.c_str(), &*wave}};
  auto enc = model.encoder.run(enc_in);
  if (!enc) return std::unexpected(enc.error());
  auto cross_k = take_output(*enc, "n_layer_cross_k");
  if (!cross_k) return std::unexpected(cross_k.error());
  auto cross_v = take_output(*enc, "n_layer_cross_v");
  if (!cross_v) return std::unexpected(cross_v.error());

  const auto names = decoder_input_names(model.decoder_input_names);
  auto self_k = session::zeros_tensor(kCacheShape);
  if (!self_k) return std::unexpected(self_k.error());
  auto self_v = session::zeros_tensor(kCacheShape);
  if (!self_v) return std::unexpected(self_v.error());
  // A decoder whose cache outputs have the fixed shape writes them into a second pair, swapped with
  // the first after every step: the runtime then allocates (and the system maps) no new caches.
  constexpr std::string_view kOutK = "out_n_layer_self_k_cache", kOutV = "out_n_layer_self_v_cache";
  const bool swapped = fixed_cache_output(model.decoder, kOutK) && fixed_cache_output(model.decoder, kOutV);
  // These stay null when the decoder does not qualify; `into` is still built over them then, but
  // is not passed to a run.
  std::array<Ort::Value, 2> spare{Ort::Value(nullptr), Ort::Value(nullptr)};
  if (swapped)
    for (auto& cache : spare) {
      auto zeros = session::zeros_tensor(kCacheShape);
      if (!zeros) return std::unexpected(zeros.error());
      cache = std::move(*zeros);
    }
  // The buffers point at the slots of `spare`, not at the tensors now in them, so the swap after
  // each step redirects the next run's output without rebuilding this array. The names can be
  // passed by data() because both views cover whole string literals, which end in a null.
  const std::array<session::OutputBuffer, 2> into{session::OutputBuffer{kOutK.data(), &spare[0]},
                                                  session::OutputBuffer{kOutV.data(), &spare[1]}};
  std::vector<std::int64_t> feed(prompt.begin(), prompt.end());
  std::int64_t offset = 0;
  std::vector<std::uint64_t> generated;
  decode::greedy::RepetitionGuard guard;
  for (std::size_t step = 0; prompt.size() < kContext && step < max_new; ++step) {
    const std::array<std::int64_t, 2> token_shape{1, static_cast<std::int64_t>(feed.size())};
    auto tokens = session::make_tensor<std::int64_t>(feed, token_shape);
    if (!tokens) return std::unexpected(tokens.error());
    // The empty shape makes the offset a scalar, not a tensor of one element.
    auto position = session::make_tensor<std::int64_t>(std::span(&offset, 1), std::span<const std::int64_t>());
    if (!position) return std::unexpected(position.error());
    const std::array<NamedValue, 6> inputs{
        NamedValue{names.tokens.c_str(), &*tokens},        NamedValue{names.self_keys.c_str(), &*self_k},
        NamedValue{names.self_values.c_str(), &*self_v},   NamedValue{names.cross_keys.c_str(), &*cross_k},
        NamedValue{names.cross_values.c_str(), &*cross_v}, NamedValue{names.offset.c_str(), &*position}};
    auto out = swapped ? model.decoder.run(inputs, into) : model.decoder.run(inputs);
    if (!out) return std::unexpected(out.error());
    auto logits = out->take("logits", "Missing logits output");
    if (!logits) return std::unexpected(logits.error());
    // The first step can return logits for every prompt position; the last position is the one
    // that predicts the next token.
    auto next = decode::greedy::last_position_argmax(*logits, "logits");
    if (!next) return std::unexpected(next.error());
    // The end-of-text id is tested first, so it reaches neither the guard nor the text. A token
    // the guard refuses is dropped as well, which leaves eight copies of it in the output.
    if (*next == model.eos_id || !guard.accept(*next)) break;
    generated.push_back(static_cast<std::uint64_t>(*next));
    // The decoder's own cache outputs become the next inputs: no host copy.
    if (swapped) {
      // The tensor just written becomes the next input and the old input becomes the next output
      // buffer, so a run does not read and write the same cache.
      std::swap(*self_k, spare[0]);
      std::swap(*self_v, spare[1]);
    } else {
      auto taken_k = take_cache(*out, kOutK);
      if (!taken_k) return std::unexpected(taken_k.error());
      auto taken_v = take_cache(*out, kOutV);
      if (!taken_v) return std::unexpected(taken_v.error());
      *self_k = std::move(*taken_k);
      *self_v = std::move(*taken_v);
    }
    // The offset must grow by the length just fed, before the feed is replaced. With a nine-token
    // prompt the steps start at offsets 0, 9, 10, 11 and so on.
    offset += static_cast<std::int64_t>(feed.size());
    feed.assign(1, *next);
  }
  return TranscriptionResult{decode::sentencepiece::detokenize(model.vocab.tokens, generated), std::nullopt};
}

}  // namespace olvane::onnx::cohere
