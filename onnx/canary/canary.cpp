/*
 * Loads a speech model and turns audio samples into text with it. load opens the three sessions
 * and the vocabulary and picks the variant from the vocabulary's size. transcribe then sends the
 * samples through the preprocessor, its features through the encoder, and the embeddings and mask,
 * together with a control prompt, to decoder::decode. Each stage needs the output of the one
 * before, and the first failure is returned at once as the error.
 */
#include "onnx/canary/canary.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "onnx/canary/decoder.h"
#include "src/base/logging.h"

namespace olvane::onnx::canary {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::canary";

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
std::string elapsed(Clock::time_point since) {
  return fmt::format("{:.2f}ms", std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

// Serves only the log lines, so a shape that cannot be read becomes a placeholder instead of
// failing the transcription.
std::string shape_of(const Ort::Value& value) {
  try {
    return fmt::format("[{}]", fmt::join(value.GetTensorTypeAndShapeInfo().GetShape(), ", "));
  } catch (const Ort::Exception&) {
    return "[?]";
  }
}

// The role appears only in the log; the path alone decides which model is opened.
EngineResult<session::Session> open(const std::string& role, const std::filesystem::path& path) {
  vorsaline::log::info(kTarget, "Loading Canary {} from {}...", role, path.string());
  return session::create_session(path);
}

}  // namespace

std::string_view variant_name(CanaryVariant v) { return v == CanaryVariant::V2 ? "V2" : "Flash"; }

EngineResult<CanaryModel> load(const std::filesystem::path& dir) {
  const auto started = Clock::now();
  auto preprocessor = open("preprocessor", dir / "nemo128.onnx");
  if (!preprocessor) return std::unexpected(preprocessor.error());
  // load_session supplies just the file path, from the directory, a base name and the int8 choice;
  // open creates the session. The preprocessor above has one fixed file name instead.
  auto encoder = open("encoder", session::load_session(dir, "encoder-model", session::Quantization::int8));
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = open("decoder", session::load_session(dir, "decoder-model", session::Quantization::int8));
  if (!decoder) return std::unexpected(decoder.error());
  auto vocab = vocab::load_vocab(dir / "vocab.txt");
  if (!vocab) return std::unexpected(vocab.error());
  // The comparison is strict: 9999 distinct tokens still mean Flash, 10000 mean V2.
  const auto variant = vocab->token_to_id.size() > kV2VocabAbove ? CanaryVariant::V2 : CanaryVariant::Flash;
  vorsaline::log::info(kTarget, "Canary model loaded in {} (variant: {}, vocab: {} tokens)", elapsed(started),
                       variant_name(variant), vocab->token_to_id.size());
  // The values are matched by position, so their order must follow the fields of CanaryModel.
  return CanaryModel{std::move(*preprocessor), std::move(*encoder), std::move(*decoder), std::move(*vocab), variant};
}

EngineResult<TranscriptionResult> transcribe(CanaryModel& model, std::span<const float> samples,
                                             const std::optional<std::string>& source,
                                             const std::optional<std::string>& target, bool punctuation, bool itn,
                                             std::size_t max_length) {
  const auto started = Clock::now();
  // The target falls back to the resolved source: "de" alone gives de to de, a target "fr" alone
  // gives en to fr, and neither gives en to en.
  const std::string src = source.value_or("en");
  const std::string tgt = target.value_or(src);

  vorsaline::log::debug(kTarget, "Preprocessor input: waveforms shape [1, {}]", samples.size());
  const auto n = static_cast<std::int64_t>(samples.size());
  // The batch holds one recording: 16000 samples give a waveform of shape [1, 16000] and a length
  // tensor of shape [1] holding 16000.
  const std::array<std::int64_t, 2> wave_shape{1, n};
  const std::array<std::int64_t, 1> one{1};
  auto wave = session::make_tensor<float>(samples, wave_shape);
  if (!wave) return std::unexpected(wave.error());
  auto lens = session::make_tensor<std::int64_t>(std::span(&n, 1), one);
  if (!lens) return std::unexpected(lens.error());
  // The names must equal the model's input names. The entries point at local tensors, which
  // therefore have to stay alive until run returns.
  const std::array<session::NamedValue, 2> pre_in{session::NamedValue{"waveforms", &*wave},
                                                  session::NamedValue{"waveforms_lens", &*lens}};
  auto pre = model.preprocessor.run(pre_in);
  if (!pre) return std::unexpected(pre.error());
  auto features = pre->take("features", "Missing features output");
  if (!features) return std::unexpected(features.error());
  auto features_lens = pre->take("features_lens", "Missing features_lens output");
  if (!features_lens) return std::unexpected(features_lens.error());
  vorsaline::log::debug(kTarget, "Preprocessor output: features shape {} ({})", shape_of(*features), elapsed(started));

  // A separate timer for this stage, because started keeps running for the total logged at the
  // end.
  const auto encoding = Clock::now();
  const std::array<session::NamedValue, 2> enc_in{session::NamedValue{"audio_signal", &*features},
                                                  session::NamedValue{"length", &*features_lens}};
  auto enc = model.encoder.run(enc_in);
  if (!enc) return std::unexpected(enc.error());
  auto embeddings = enc->take("encoder_embeddings", "Missing encoder_embeddings output");
  if (!embeddings) return std::unexpected(embeddings.error());
  auto mask = enc->take("encoder_mask", "Missing encoder_mask output");
  if (!mask) return std::unexpected(mask.error());
  vorsaline::log::debug(kTarget, "Encoder output: embeddings shape {}, mask shape {} ({})", shape_of(*embeddings),
                        shape_of(*mask), elapsed(encoding));

  // A request for itn is dropped without an error on Flash: itn = true reaches prompt_tokens as
  // false there.
  auto prompt = vocab::prompt_tokens(model.vocab, src, tgt, punctuation, itn && model.variant == CanaryVariant::V2);
  if (!prompt) return std::unexpected(prompt.error());
  vorsaline::log::debug(kTarget, "Prompt tokens ({}): [{}]", prompt->size(), fmt::join(*prompt, ", "));
  const auto decoding = Clock::now();
  // max_length limits the prompt and the generated tokens together, so a longer prompt leaves
  // fewer steps for text.
  auto text = decoder::decode(model.decoder, *embeddings, *mask, *prompt, model.vocab, max_length);
  if (!text) return std::unexpected(text.error());
  vorsaline::log::debug(kTarget, "Decoding completed in {}", elapsed(decoding));
  vorsaline::log::info(kTarget, "Transcription completed in {}: \"{}\"", elapsed(started), *text);
  return TranscriptionResult{std::move(*text), std::nullopt};
}

}  // namespace olvane::onnx::canary
