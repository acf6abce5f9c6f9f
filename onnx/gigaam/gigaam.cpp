/*
 * Runs a CTC speech model in one pass: samples become log-mel features, the session turns these
 * into class scores per frame, and the greedy decoder's tokens are joined into text. load must
 * succeed first, since it pairs the session with its vocabulary, blank index and feature settings.
 * transcribe reads all of these from the model, and passes on the first error it meets.
 */
#include "onnx/gigaam/gigaam.h"

#include <array>

#include <fmt/format.h>

#include "onnx/decode/ctc.h"
#include "onnx/parakeet/parakeet.h"
#include "src/base/logging.h"

namespace olvane::onnx::gigaam {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::gigaam";

// These settings fix the input the network sees: 64 bands, 20 ms windows and a 10 ms hop at 16
// kHz. Leaving pre-emphasis unset selects the plain branch of mel::compute, with a 320-point FFT.
features::mel::MelConfig mel_config() {
  features::mel::MelConfig c;
  c.fmax = 8000.f;
  c.preemphasis = std::nullopt;
  c.n_mels = 64;
  c.win_length = 320;
  c.hop_length = 160;
  c.sample_rate = 16000;
  c.fmin = 0.f;
  c.window = features::mel::WindowKind::Hann;
  c.snip_edges = false;
  c.samples_normalized = true;
  return c;
}

}  // namespace

EngineResult<GigaAmModel> load(const std::filesystem::path& dir) {
  const auto model_path = session::load_session(dir, "model", session::Quantization::int8);
  const auto vocab_path = dir / "vocab.txt";
  // Both files are checked before the session is built, so a missing vocabulary costs no load.
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) return std::unexpected(EngineError::model_not_found(model_path));
  if (!std::filesystem::exists(vocab_path, ec)) return std::unexpected(EngineError::model_not_found(vocab_path));
  vorsaline::log::info(kTarget, "Loading GigaAM model from {}...", model_path.string());
  auto created = session::create_session(model_path);
  if (!created) return std::unexpected(created.error());
  auto vocab = decode::tokens::load_vocab_list(vocab_path);
  if (!vocab) return std::unexpected(vocab.error());
  // Without a blank entry the blank is the class just after the list: 34 tokens have ids 0 to 33,
  // so it becomes 34.
  const auto blank = static_cast<std::int32_t>(vocab->blank_id.value_or(vocab->tokens.size()));
  vorsaline::log::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), blank);
  return GigaAmModel{std::move(*created), std::move(*vocab), blank, mel_config()};
}

EngineResult<TranscriptionResult> transcribe(GigaAmModel& model, std::span<const float> samples) {
  // Returning here also means at least one frame exists below: 320 samples give one, and 16000
  // give 15680 / 160 + 1 = 99.
  if (samples.size() < model.min_samples()) return TranscriptionResult{};
  const auto mel = features::mel::compute(samples, model.mel);
  vorsaline::log::debug(kTarget, "Mel spectrogram shape: [{}, {}]", mel.rows, mel.cols);
  // The model reads band-major features: [1, bands, frames].
  std::vector<float> band_major(mel.data.size());
  // Transposes the matrix: with 99 frames, band 2 of frame 5 moves from index 5 * 64 + 2 = 322 to
  // 2 * 99 + 5 = 203.
  for (std::size_t t = 0; t < mel.rows; ++t)
    for (std::size_t b = 0; b < mel.cols; ++b) band_major[b * mel.rows + t] = mel.data[t * mel.cols + b];
  const auto frames = static_cast<std::int64_t>(mel.rows);
  const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(mel.cols), frames};
  auto features = session::make_tensor<float>(band_major, shape);
  if (!features) return std::unexpected(features.error());
  const std::array<std::int64_t, 1> one{1};
  auto lengths = session::make_tensor<std::int64_t>(std::span(&frames, 1), one);
  if (!lengths) return std::unexpected(lengths.error());
  // The inputs hold the addresses of the two tensors, so both must stay in scope until the run
  // returns.
  const std::array<session::NamedValue, 2> inputs{session::NamedValue{"features", &*features},
                                                  session::NamedValue{"feature_lengths", &*lengths}};
  // Checked before the run because the first declared output is the one read as scores afterwards.
  if (model.session.outputs().empty()) return std::unexpected(EngineError::inference("the model declares no outputs"));
  auto out = model.session.run(inputs);
  if (!out) return std::unexpected(out.error());
  const std::string& name = model.session.outputs()[0].name;
  auto value = out->take(name);
  if (!value) return std::unexpected(value.error());
  auto logits = decode::ctc::dense_view(*value, name);
  if (!logits) return std::unexpected(logits.error());
  vorsaline::log::debug(kTarget, "Log probs shape: [{}, {}, {}]", logits->batch, logits->frames, logits->classes);
  // The length is the model's own output frame count, not the mel frame count, as the network may
  // shorten the time axis.
  const std::array<std::int64_t, 1> ctc_lengths{static_cast<std::int64_t>(logits->frames)};
  auto decoded = decode::ctc::greedy_decode(*logits, ctc_lengths, model.blank_idx);
  // The batch holds one utterance, so the first result is the whole transcript.
  if (decoded.empty()) return TranscriptionResult{};
  return TranscriptionResult{parakeet::tokens_to_text(model.vocab, decoded.front().tokens), std::nullopt};
}

}  // namespace olvane::onnx::gigaam
