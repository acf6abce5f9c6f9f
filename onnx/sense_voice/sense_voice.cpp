/*
 * Transcribes a whole sample buffer with a single model run and greedy CTC decoding, steered by
 * settings stored in the model's own metadata. load reads and checks those settings, and
 * transcribe relies on the checks when it indexes inputs and normalises features. In transcribe
 * the samples become filterbank frames, then stacked frames, then logits, then token ids with
 * frame positions, which give both the text and the segment times. The is_nano flag is settled
 * early in load, because it decides which metadata is read, how many inputs are bound and whether
 * leading tokens are dropped.
 */
#include "onnx/sense_voice/sense_voice.h"

#include <array>

#include <fmt/format.h>

#include "onnx/decode/ctc.h"
#include "onnx/decode/utf8.h"
#include "onnx/features/lfr.h"
#include "onnx/features/mel.h"
#include "src/base/base64.h"
#include "src/base/logging.h"

namespace olvane::onnx::sense_voice {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::sense_voice";
constexpr unsigned kMels = 80;

using session::NamedValue;

// Used when a model declares no language ids of its own. The transparent comparator lets
// transcribe look up a string_view without building a string.
const std::map<std::string, std::int32_t, std::less<>> kFixedLanguages{{"auto", 0}, {"zh", 3}, {"en", 4},
                                                                      {"yue", 7}, {"ja", 11}, {"ko", 12}};

// A metadata integer with its default; the caller has made sure one is given.
EngineResult<std::int32_t> read_i32(const session::Session& s, const std::string& key, std::int32_t fallback) {
  // The inner optional is filled either from the key or from the fallback, so the double
  // dereference below has a value. A key that is present but does not parse is an error and does
  // not fall back.
  auto v = session::metadata_i32(s, key, fallback);
  if (!v) return std::unexpected(v.error());
  return **v;
}

// LFR window and shift come from the model and must each cover at least one frame.
EngineResult<unsigned> read_lfr(const session::Session& s, const std::string& key, std::int32_t fallback) {
  auto v = read_i32(s, key, fallback);
  if (!v) return std::unexpected(v.error());
  // Tested before the cast, since -1 would turn into a huge unsigned window.
  if (*v < 1) return std::unexpected(EngineError::config(fmt::format("'{}' must be at least 1, got {}", key, *v)));
  return static_cast<unsigned>(*v);
}

EngineResult<std::vector<float>> read_floats(const session::Session& s, const std::string& key) {
  auto v = session::metadata_f32_list(s, key);
  if (!v) return std::unexpected(v.error());
  // An absent key becomes an empty list, which transcribe takes to mean that no normalisation is
  // wanted.
  return v->value_or(std::vector<float>{});
}

// Reads the keys a normal (not Nano) model declares: text-normalisation ids, languages, CMVN.
EngineResult<void> read_normal_metadata(SenseVoiceModel& m) {
  // lfr_window_size must already be set on m when this function runs, because the width check at
  // its end depends on it.
  auto with = read_i32(m.session, "with_itn", 14);
  if (!with) return std::unexpected(with.error());
  auto without = read_i32(m.session, "without_itn", 15);
  if (!without) return std::unexpected(without.error());
  m.with_itn = *with;
  m.without_itn = *without;
  static constexpr std::array<std::pair<const char*, const char*>, 6> kKeys{
      {{"lang_auto", "auto"}, {"lang_zh", "zh"}, {"lang_en", "en"}, {"lang_ja", "ja"}, {"lang_ko", "ko"}, {"lang_yue", "yue"}}};
  for (const auto& [key, code] : kKeys) {
    // No fallback is passed, so an absent language stays distinguishable from one whose id is 0.
    auto id = session::metadata_i32(m.session, key);
    if (!id) return std::unexpected(id.error());
    if (*id) m.languages[code] = **id;
  }
  // The fixed table replaces an empty map only. A model that declares even one language offers
  // just what it declares.
  if (m.languages.empty()) m.languages = kFixedLanguages;
  auto neg_mean = read_floats(m.session, "neg_mean");
  if (!neg_mean) return std::unexpected(neg_mean.error());
  auto inv_stddev = read_floats(m.session, "inv_stddev");
  if (!inv_stddev) return std::unexpected(inv_stddev.error());
  m.neg_mean = std::move(*neg_mean);
  m.inv_stddev = std::move(*inv_stddev);
  // CMVN runs over every stacked column, so both vectors must cover them all.
  const std::size_t width = std::size_t{m.lfr_window_size} * kMels;
  // With the default window of 7 the width is 7 * 80 = 560 values. An empty neg_mean skips the
  // check, just as transcribe then skips the normalisation.
  if (!m.neg_mean.empty() && (m.neg_mean.size() < width || m.inv_stddev.size() < width))
    return std::unexpected(EngineError::config(
        fmt::format("CMVN vectors hold {} and {} values, fewer than the {} stacked features", m.neg_mean.size(),
                    m.inv_stddev.size(), width)));
  return {};
}

std::string quoted_names(const std::vector<session::ValueInfo>& values) {
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(fmt::format("\"{}\"", v.name));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

features::mel::MelConfig mel_config(bool normalize_samples) {
  features::mel::MelConfig c;
  c.fmax = std::nullopt;
  c.preemphasis = 0.97f;
  c.n_mels = kMels;
  c.win_length = 400;
  c.hop_length = 160;
  c.sample_rate = 16000;
  c.fmin = 20.f;
  c.window = features::mel::WindowKind::Hamming;
  c.snip_edges = true;
  c.samples_normalized = normalize_samples;
  return c;
}

void decode_nano_tokens(decode::tokens::TokenTable& tokens) {
  // Run this once per table: a decoded text that again happens to be valid Base64 would be decoded
  // a second time.
  for (auto& [id, text] : tokens) {
    auto bytes = vorsaline::base64_decode(text);
    if (bytes && decode::utf8::valid(*bytes)) text = std::move(*bytes);
  }
}

EngineResult<SenseVoiceModel> load(const std::filesystem::path& dir) {
  const auto model_path = session::load_session(dir, "model", session::Quantization::int8);
  const auto tokens_path = dir / "tokens.txt";
  std::error_code ec;
  // The error_code overload does not throw, and a path that cannot be examined is reported as not
  // found.
  if (!std::filesystem::exists(model_path, ec)) return std::unexpected(EngineError::model_not_found(model_path));
  if (!std::filesystem::exists(tokens_path, ec)) return std::unexpected(EngineError::model_not_found(tokens_path));
  vorsaline::log::info(kTarget, "Loading SenseVoice model from \"{}\"...", model_path.string());
  auto created = session::create_session(model_path);
  if (!created) return std::unexpected(created.error());
  SenseVoiceModel m{.session = std::move(*created)};
  vorsaline::log::debug(kTarget, "Model inputs: {}", quoted_names(m.session.inputs()));

  auto comment = m.session.metadata("comment");
  if (!comment)
    return std::unexpected(EngineError::config(fmt::format("failed to read metadata 'comment': {}", comment.error())));
  // A model without a comment is a normal one; only a failed read of the metadata stops the load.
  m.is_nano = *comment && (*comment)->find("Nano") != std::string::npos;

  auto vocab_size = session::metadata_i32(m.session, "vocab_size");
  if (!vocab_size) return std::unexpected(vocab_size.error());
  if (!*vocab_size) return std::unexpected(EngineError::config("Missing required metadata key: vocab_size"));
  m.vocab_size = **vocab_size;
  auto blank = read_i32(m.session, "blank_id", 0);
  if (!blank) return std::unexpected(blank.error());
  m.blank_id = *blank;
  auto window = read_lfr(m.session, "lfr_window_size", 7);
  if (!window) return std::unexpected(window.error());
  auto shift = read_lfr(m.session, "lfr_window_shift", 6);
  if (!shift) return std::unexpected(shift.error());
  m.lfr_window_size = *window;
  m.lfr_window_shift = *shift;
  auto normalize = read_i32(m.session, "normalize_samples", 0);
  if (!normalize) return std::unexpected(normalize.error());
  m.normalize_samples = *normalize != 0;
  // Nano keeps the defaults for the text normalisation ids, languages and CMVN vectors, none of
  // which transcribe uses for it.
  if (!m.is_nano)
    if (auto ok = read_normal_metadata(m); !ok) return std::unexpected(ok.error());

  // The run binds four inputs (one for Nano) by position and reads the first output.
  const std::size_t bound = m.is_nano ? 1 : 4;
  // transcribe indexes inputs() by position and takes outputs()[0] without a check of its own, so
  // these two tests are what keeps it in range.
  if (m.session.inputs().size() < bound)
    return std::unexpected(EngineError::inference(
        fmt::format("the model declares {} inputs, the engine binds {}", m.session.inputs().size(), bound)));
  if (m.session.outputs().empty()) return std::unexpected(EngineError::inference("the model declares no outputs"));

  vorsaline::log::info(kTarget, "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
                       m.vocab_size, m.lfr_window_size, m.lfr_window_shift, m.is_nano);
  auto tokens = decode::tokens::load_vocab(tokens_path);
  if (!tokens) return std::unexpected(tokens.error());
  m.tokens = std::move(*tokens);
  if (m.is_nano) {
    vorsaline::log::info(kTarget, "FunASR Nano model detected, applying base64 decode to tokens");
    decode_nano_tokens(m.tokens);
  }
  return m;
}

EngineResult<TranscriptionResult> transcribe(SenseVoiceModel& model, std::span<const float> samples,
                                             std::string_view language, bool use_itn) {
  const auto fbank = features::mel::compute(samples, mel_config(model.normalize_samples));
  vorsaline::log::debug(kTarget, "FBANK features: [{}, {}]", fbank.rows, fbank.cols);
  auto stacked = features::lfr::apply_lfr(fbank, model.lfr_window_size, model.lfr_window_shift);
  vorsaline::log::debug(kTarget, "After LFR: [{}, {}]", stacked.rows, stacked.cols);
  // Input too short to fill a stacked frame gives an empty result, not an error, and the model is
  // not run.
  if (stacked.rows == 0) return TranscriptionResult{};
  // Normalises stacked in place, so it has to come before the tensor is made from its data.
  if (!model.is_nano && !model.neg_mean.empty())
    if (auto ok = features::lfr::apply_cmvn(stacked, model.neg_mean, model.inv_stddev); !ok)
      return std::unexpected(EngineError::config(ok.error()));

  const auto t_out = static_cast<std::int32_t>(stacked.rows);
  const std::array<std::int64_t, 3> feature_shape{1, t_out, static_cast<std::int64_t>(stacked.cols)};
  auto features = session::make_tensor<float>(stacked.data, feature_shape);
  if (!features) return std::unexpected(features.error());
  // Inputs bound by position: the names are the model's own.
  std::vector<Ort::Value> values;
  values.push_back(std::move(*features));
  if (!model.is_nano) {
    std::int32_t language_id = 0;
    // An empty language takes id 0 without consulting the table, while a name the table lacks is
    // an error and does not fall back to automatic detection.
    if (!language.empty()) {
      auto found = model.languages.find(language);
      if (found == model.languages.end())
        return std::unexpected(EngineError::config(fmt::format("Unknown language: {}", language)));
      language_id = found->second;
    }
    const std::int32_t text_norm = use_itn ? model.with_itn : model.without_itn;
    const std::array<std::int64_t, 1> one{1};
    // The order of this list is the binding order after the features: frame count, language, text
    // normalisation. make_tensor copies the number, so pointing it at the loop variable is enough.
    for (std::int32_t value : {t_out, language_id, text_norm}) {
      auto tensor = session::make_tensor<std::int32_t>(std::span(&value, 1), one);
      if (!tensor) return std::unexpected(tensor.error());
      values.push_back(std::move(*tensor));
    }
  }
  std::vector<NamedValue> named;
  // values is complete before addresses of its elements are taken; a later push_back could move
  // them. The names belong to the session and outlive the run.
  for (std::size_t i = 0; i < values.size(); ++i) named.push_back(NamedValue{model.session.inputs()[i].name.c_str(), &values[i]});
  auto out = model.session.run(named);
  if (!out) return std::unexpected(out.error());
  const std::string& logits_name = model.session.outputs()[0].name;
  auto logits_value = out->take(logits_name);
  if (!logits_value) return std::unexpected(logits_value.error());
  auto logits = decode::ctc::dense_view(*logits_value, logits_name);
  if (!logits) return std::unexpected(logits.error());
  vorsaline::log::debug(kTarget, "Logits shape: [{}, {}, {}]", logits->batch, logits->frames, logits->classes);

  // A normal model pads four tag frames; greedy_decode clamps the length to the frames there are.
  const std::int64_t length =
      model.is_nano ? static_cast<std::int64_t>(logits->frames) : std::int64_t{t_out} + static_cast<std::int64_t>(kTagTokens);
  const std::array<std::int64_t, 1> lengths{length};
  auto decoded = decode::ctc::greedy_decode(*logits, lengths, model.blank_id);
  if (decoded.empty()) return TranscriptionResult{};
  const auto& ctc = decoded.front();

  const std::size_t skip = model.is_nano ? 0 : kTagTokens;
  // A normal model that produced nothing beyond its tags has no text to return.
  if (ctc.tokens.size() <= skip) return TranscriptionResult{};
  std::string joined;
  std::vector<TranscriptionSegment> segments;
  for (std::size_t i = skip; i < ctc.tokens.size(); ++i) {
    auto found = model.tokens.find(ctc.tokens[i]);
    // An id missing from the table adds no text but still gets a segment, so the timing of its
    // neighbours is unaffected.
    const std::string piece = found == model.tokens.end() ? std::string() : found->second;
    joined += decode::tokens::low_lines_to_spaces(piece);
    // Tag frames are subtracted, then stacked frames become seconds. Frame 14 of a normal model
    // with shift 6 gives (14 - 4) * 6 * 0.01 = 0.6. Greedy CTC emits at most one token per frame,
    // so a token after four tags cannot sit before frame 4.
    const float start = static_cast<float>(ctc.frames[i] - skip) * static_cast<float>(model.lfr_window_shift) * 0.01f;
    // A token ends where the next one starts, and only the last keeps the nominal duration.
    if (!segments.empty()) segments.back().end = start;
    segments.push_back(TranscriptionSegment{start, start + kLastTokenDuration, piece});
  }
  return TranscriptionResult{decode::tokens::tidy_text(joined), std::move(segments)};
}

}  // namespace olvane::onnx::sense_voice
