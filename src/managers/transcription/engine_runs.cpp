/*
 * Runs one take on the engine that is loaded and brings the outcome to one EngineRun. run_engine
 * picks the branch by the variant alternative held in the LoadedEngine. The native engine (except
 * for whisper models) and Parakeet run once per piece of split_long_take, and the piece results
 * are joined again; the other families get all samples in one call and return text without
 * segments. The first call that fails ends the run with that family's failure text, and pieces
 * already done are dropped.
 */
#include "src/managers/transcription/engine_runs.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/long_audio.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/log_target.h"

namespace vorsaline::managers {
namespace {

// At 16000 samples a second, 4000 samples are 0.25 s. run_parakeet takes the same 0.25 off the
// segment times, so the two must change together.
constexpr std::size_t kLeadIn = 4000;  // 0.25 s of silence before each Parakeet piece

// Zero, negative times and NaN give 0; the negated test is what catches NaN, which has no defined
// cast to an integer. Fractions of a millisecond are cut, so 1.5 gives 1500.
std::uint64_t seconds_to_ms(float seconds) {
  if (!(seconds > 0.0f)) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(seconds) * 1000.0);
}

void log_long_take(std::size_t samples, std::size_t pieces) {
  if (pieces > 1)
    log::info(kTranscriptionTarget, "Long take: {:.0f}s of audio in {} pieces", static_cast<double>(samples) / 16000.0, pieces);
}

Result<EngineRun> run_stenari(StenariEngine& engine, std::span<const float> samples,
                              const settings::AppSettings& settings, const std::string& intent,
                              const NativeFacts& native) {
  const bool whisper = native.architecture == "whisper";
  // Custom words reach the native engine only as whisper's initial prompt; on another architecture
  // they have no effect on this run.
  const bool has_prompt = whisper && !settings.custom_words.empty();
  const RunLanguages langs =
      select_run_languages(settings.translate_to_english, intent, native.languages, native.can_translate);
  stenari::RunParams params;
  params.task = langs.translate ? 1 : 0;
  params.language = langs.source;
  params.target_language = langs.target;
  if (has_prompt) {
    std::string prompt;
    for (const auto& word : settings.custom_words) prompt += (prompt.empty() ? "" : ", ") + word;
    params.whisper = stenari::WhisperOptions{};
    params.whisper->initial_prompt = std::move(prompt);
  }
  log::debug(kTranscriptionTarget, "stenari run: task={}, language={}, initial_prompt={}", langs.translate ? "Translate" : "Transcribe",
             langs.source ? fmt::format("Some(\"{}\")", *langs.source) : std::string("None"), has_prompt);
  // Whisper gets the take whole, as one piece from 0 to the sample count, so no long take is
  // logged and the join sees a single result.
  const auto pieces = whisper ? std::vector<long_audio::Piece>{{0, samples.size()}} : long_audio::split_long_take(samples);
  log_long_take(samples.size(), pieces.size());
  std::vector<long_audio::PieceResult> results;
  EngineRun run;
  for (const auto& piece : pieces) {
    // A piece's end is exclusive: {16000, 48000} runs 32000 samples. The params are the same for
    // each piece, so a language detected in one is not handed to the next.
    auto out = engine.session.run(samples.subspan(piece.start, piece.end - piece.start), params);
    if (!out) return fail(fmt::format("stenari transcription failed: {}", out.error().display()));
    // The first piece that reports a language decides for the whole take.
    if (!run.detected_language && out->detected_language) run.detected_language = out->detected_language;
    results.push_back({std::move(out->text), native_segments_to_timed(out->segments)});
  }
  run.transcript = long_audio::join_piece_results(results, pieces);
  run.translated = langs.target == "en";
  return run;
}

Result<EngineRun> run_parakeet(olvane::onnx::parakeet::ParakeetModel& model, std::span<const float> samples) {
  const auto pieces = long_audio::split_long_take(samples);
  log_long_take(samples.size(), pieces.size());
  std::vector<long_audio::PieceResult> results;
  std::vector<float> input;
  for (const auto& piece : pieces) {
    // assign discards the piece before and keeps the buffer's memory, so the input is again 4000
    // zeros followed by this piece alone.
    input.assign(kLeadIn, 0.0f);
    input.insert(input.end(), samples.begin() + static_cast<std::ptrdiff_t>(piece.start),
                 samples.begin() + static_cast<std::ptrdiff_t>(piece.end));
    auto out = olvane::onnx::parakeet::transcribe_samples(model, input);
    if (!out) return fail(fmt::format("Parakeet transcription failed: {}", out.error().message()));
    long_audio::PieceResult r{std::move(out->text), {}};
    // The model's times count from the start of the padded input, so the lead-in comes off: 1.25 s
    // becomes 1000 ms. A segment that starts inside the silence, say at 0.1 s, is held at 0 by
    // seconds_to_ms. Without segments the piece still contributes its text.
    if (out->segments)
      for (const auto& seg : *out->segments)
        r.segments.push_back({seconds_to_ms(seg.start - 0.25f), seconds_to_ms(seg.end - 0.25f), seg.text, std::nullopt});
    results.push_back(std::move(r));
  }
  return EngineRun{long_audio::join_piece_results(results, pieces), std::nullopt, false};
}

// The text of an ONNX family that takes the whole take in one call and gives text only, or the
// family's failure text ("Moonshine transcription failed: ..." and so on).
Result<EngineRun> text_only(const olvane::EngineResult<olvane::TranscriptionResult>& out, std::string_view family,
                            bool translated = false) {
  if (!out) return fail(fmt::format("{} transcription failed: {}", family, out.error().message()));
  return EngineRun{TakeTranscript{std::string(trim_unicode_space(out->text)), {}}, std::nullopt, translated};
}

// The five codes the model knows; Chinese in either script is "zh"; anything else is detected.
std::string sense_voice_language(const std::string& intent) {
  // The comparison is exact: "zh-Hant" gives "zh" and "ko" stays, while "de" and also "en-US" give
  // "auto".
  if (intent == "zh-Hans" || intent == "zh-Hant") return "zh";
  for (const char* code : {"zh", "en", "ja", "ko", "yue"})
    if (intent == code) return intent;
  return "auto";
}

constexpr std::size_t kCanaryMaxLength = 1024;

Result<EngineRun> run_canary(olvane::onnx::canary::CanaryModel& model, std::span<const float> samples,
                             const settings::AppSettings& settings, const std::string& intent) {
  // An intent of "auto" is run as English, since this call is always given a concrete source.
  const std::string source = intent == "auto" ? "en" : intent;
  // Source and target are the same when no translation is wanted: intent "de" runs de to de, or de
  // to en with translation on.
  const std::string target = settings.translate_to_english ? "en" : source;
  return text_only(olvane::onnx::canary::transcribe(model, samples, source, target, true, true, kCanaryMaxLength),
                   "Canary", settings.translate_to_english);
}

}  // namespace

Result<EngineRun> run_engine(LoadedEngine& engine, std::span<const float> samples, const settings::AppSettings& settings,
                             const std::string& intent, const NativeFacts& native) {
  if (auto* native_engine = std::get_if<StenariEngine>(&engine.engine()))
    return run_stenari(*native_engine, samples, settings, intent, native);
  if (auto* moonshine = std::get_if<olvane::onnx::moonshine::model::MoonshineModel>(&engine.engine()))
    return text_only(olvane::onnx::moonshine::model::transcribe(*moonshine, samples), "Moonshine");
  if (auto* streaming = std::get_if<olvane::onnx::moonshine::streaming::StreamingModel>(&engine.engine()))
    return text_only(olvane::onnx::moonshine::streaming::transcribe(*streaming, samples), "Moonshine streaming");
  if (auto* sense_voice = std::get_if<olvane::onnx::sense_voice::SenseVoiceModel>(&engine.engine()))
    return text_only(olvane::onnx::sense_voice::transcribe(*sense_voice, samples, sense_voice_language(intent), true),
                     "SenseVoice");
  if (auto* gigaam = std::get_if<olvane::onnx::gigaam::GigaAmModel>(&engine.engine()))
    return text_only(olvane::onnx::gigaam::transcribe(*gigaam, samples), "GigaAM");
  if (auto* canary = std::get_if<olvane::onnx::canary::CanaryModel>(&engine.engine()))
    return run_canary(*canary, samples, settings, intent);
  if (auto* cohere = std::get_if<olvane::onnx::cohere::CohereModel>(&engine.engine()))
    return text_only(olvane::onnx::cohere::transcribe(*cohere, samples, intent), "Cohere");
  // Parakeet is what remains once the branches above have failed. An engine type added to the
  // variant needs its own branch before this line, or std::get throws std::bad_variant_access.
  return run_parakeet(std::get<olvane::onnx::parakeet::ParakeetModel>(engine.engine()), samples);
}

// Negative times are raised to 0 before the cast, as -20 would otherwise wrap round to a huge
// unsigned value. The order and number of segments stay the same.
std::vector<TimedSegment> native_segments_to_timed(const std::vector<stenari::Segment>& segments) {
  std::vector<TimedSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments)
    out.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(s.t0_ms, 0)),
                   static_cast<std::uint64_t>(std::max<std::int64_t>(s.t1_ms, 0)), s.text, std::nullopt});
  return out;
}

}  // namespace vorsaline::managers
