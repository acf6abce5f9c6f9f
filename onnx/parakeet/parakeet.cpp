/*
 * Turns rows of audio samples into text by running three ONNX sessions in turn, then groups the
 * tokens into timed words and sentences. load builds the model that transcribe needs. transcribe
 * runs the preprocessor and the encoder once over the whole batch and hands the encoder rows one
 * by one to decode_row, which steps the joint session frame by frame and carries two state tensors
 * between steps. transcribe_samples wraps a one-row batch and adds the segments. Failures travel
 * back as error values, and an error in one row ends the whole call.
 */
#include "onnx/parakeet/parakeet.h"

#include <array>

#include <fmt/format.h>

#include "onnx/decode/utf8.h"
#include "src/base/logging.h"

namespace olvane::onnx::parakeet {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::parakeet";
// The word-start mark of SentencePiece vocabularies, three bytes in UTF-8. build_word strips
// exactly that many, so the two must change together.
constexpr std::string_view kLowLine = "\xE2\x96\x81";  // U+2581

using session::NamedValue;

// Zeros of [d0, 1, d2] from the shape the joint declares for a state input.
EngineResult<Ort::Value> initial_state(const session::Session& joint, const char* name) {
  const auto* info = joint.input(name);
  if (!info) return std::unexpected(EngineError::inference(fmt::format("Missing input: {}", name)));
  // A dynamic dimension is reported as -1. The first and third must be fixed because they size the
  // buffer below; the middle one is replaced by 1, so a declared [2, -1, 640] gives [2, 1, 640]
  // and 1280 zeros.
  if (info->type != ONNX_TYPE_TENSOR || info->shape.size() < 3 || info->shape[0] < 1 || info->shape[2] < 1)
    return std::unexpected(EngineError::inference(fmt::format("Failed to get tensor shape for {}", name)));
  const std::array<std::int64_t, 3> shape{info->shape[0], 1, info->shape[2]};
  std::vector<float> zeros(static_cast<std::size_t>(shape[0] * shape[2]), 0.f);
  return session::make_tensor<float>(zeros, shape);
}

// Confirms that a state output holds floats and has rank three before decode_row feeds it back as
// an input. The sizes of the axes are not compared.
EngineResult<void> check_state_shape(const Ort::Value& state, const char* name) {
  auto view = session::tensor_view<float>(state, name);
  if (!view) return std::unexpected(view.error());
  if (view->shape.size() != 3)
    return std::unexpected(EngineError::inference(
        fmt::format("{} has shape [{}], incompatible with the three-dimensional state", name, fmt::join(view->shape, ","))));
  return {};
}

// Greedy transducer search over one encoder row stored as [channels, total_frames]. A step scores
// the current frame together with the last emitted token: a blank moves on to the next frame,
// while any other token is kept and the same frame is tried again with the new states. The loop
// stops at the smaller of valid_frames and total_frames, so padding is left out and an oversized
// length cannot read past the row.
EngineResult<UtteranceResult> decode_row(ParakeetModel& model, const float* frames, std::size_t channels,
                                         std::size_t total_frames, std::size_t valid_frames) {
  auto state1 = initial_state(model.decoder_joint, "input_states_1");
  if (!state1) return std::unexpected(state1.error());
  auto state2 = initial_state(model.decoder_joint, "input_states_2");
  if (!state2) return std::unexpected(state2.error());
  Ort::Value s1 = std::move(*state1), s2 = std::move(*state2);

  std::vector<std::int32_t> tokens;
  std::vector<std::size_t> token_frames;
  const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(channels), 1};
  const std::array<std::int64_t, 2> target_shape{1, 1};
  const std::array<std::int64_t, 1> length_shape{1};
  const std::int32_t one = 1;
  auto target_length = session::make_tensor<std::int32_t>(std::span(&one, 1), length_shape);
  if (!target_length) return std::unexpected(target_length.error());
  std::vector<float> x(channels);
  int emitted = 0;
  for (std::size_t t = 0; t < valid_frames && t < total_frames;) {
    // The values of one frame lie total_frames apart and are gathered into x. With 500 frames,
    // channel 2 of frame 7 is at 2 * 500 + 7 = 1007.
    for (std::size_t c = 0; c < channels; ++c) x[c] = frames[c * total_frames + t];
    // Until something has been emitted, the blank id serves as the start symbol.
    const std::int32_t prev = tokens.empty() ? model.blank_idx : tokens.back();
    auto enc = session::make_tensor<float>(x, frame_shape);
    if (!enc) return std::unexpected(enc.error());
    auto target = session::make_tensor<std::int32_t>(std::span(&prev, 1), target_shape);
    if (!target) return std::unexpected(target.error());
    const std::array<NamedValue, 5> inputs{NamedValue{"encoder_outputs", &*enc}, NamedValue{"targets", &*target},
                                           NamedValue{"target_length", &*target_length},
                                           NamedValue{"input_states_1", &s1}, NamedValue{"input_states_2", &s2}};
    auto out = model.decoder_joint.run(inputs);
    if (!out) return std::unexpected(out.error());
    auto logits_value = out->take("outputs");
    if (!logits_value) return std::unexpected(logits_value.error());
    auto next1 = out->take("output_states_1");
    if (!next1) return std::unexpected(next1.error());
    auto next2 = out->take("output_states_2");
    if (!next2) return std::unexpected(next2.error());
    auto logits = session::tensor_view<float>(*logits_value, "outputs");
    if (!logits) return std::unexpected(logits.error());

    // Index 0 of the leading axis; runtime tensors are dense, so the row is contiguous.
    std::span<const float> row;
    if (!logits->shape.empty() && logits->shape[0] > 0)
      row = logits->data.first(logits->data.size() / static_cast<std::size_t>(logits->shape[0]));
    if (row.size() > model.vocab_size) row = row.first(model.vocab_size);  // duration logits follow
    std::int32_t k = model.blank_idx;
    if (!row.empty()) {
      std::size_t best = 0;
      // Equal scores move best on, so 1, 3, 3 picks index 2, the last of the equals. A comparison
      // with NaN moves it on too.
      for (std::size_t i = 1; i < row.size(); ++i)
        if (!(row[best] > row[i])) best = i;
      k = static_cast<std::int32_t>(best);
    }

    bool advance = true;
    // The states advance only with an emitted token. After a blank, next1 and next2 are dropped,
    // so the next frame is scored with the states that belong to the last real token.
    if (k != model.blank_idx) {
      if (auto ok = check_state_shape(*next1, "output_states_1"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_state_shape(*next2, "output_states_2"); !ok) return std::unexpected(ok.error());
      // The joint's own output values become the next inputs: no host copy of the states.
      s1 = std::move(*next1);
      s2 = std::move(*next2);
      tokens.push_back(k);
      token_frames.push_back(t);
      ++emitted;
      // Caps the tokens taken from one frame, so the loop ends even if the joint never yields a
      // blank. After the tenth token on a frame the count restarts and t moves on.
      advance = emitted == kMaxTokensPerFrame;
      if (advance) emitted = 0;
    } else {
      emitted = 0;
    }
    if (advance) ++t;
  }

  UtteranceResult result;
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto id = static_cast<std::size_t>(tokens[i]);
    // The search picks ids below vocab_size, which load sets to the length of this list, so texts
    // and timestamps stay paired for a model built by load.
    if (id >= model.vocab.tokens.size()) continue;
    result.tokens.push_back(model.vocab.tokens[id]);
    joined += model.vocab.tokens[id];
  }
  result.text = clean_spaces(joined);
  // Frame indices become seconds: a token found at frame 25 gets 25 * 0.08 = 2.0.
  for (auto f : token_frames) result.timestamps.push_back(static_cast<float>(f) * kFrameDuration);
  return result;
}

}  // namespace

// Copies one code point at a time and judges a white space character by the one after it. Within a
// run only the last space can precede a word character, so "a  b" becomes "a b", and "a , b"
// becomes "a, b".
std::string clean_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = decode::utf8::next(text, pos);
    if (!decode::utf8::is_white_space(cp)) {
      out.append(text.substr(at, pos - at));
      continue;
    }
    if (at == 0) continue;  // white space at the very start
    // Decoding moves its position argument, so the look ahead uses a copy and the loop still
    // visits the next character itself.
    std::size_t peek = pos;
    const bool word_follows = pos < text.size() && decode::utf8::is_word_char(decode::utf8::next(text, peek));
    if (word_follows) out += ' ';
  }
  return out;
}

EngineResult<ParakeetModel> load(const std::filesystem::path& dir) {
  const auto encoder_path = session::load_session(dir, "encoder-model", session::Quantization::int8);
  const auto joint_path = session::load_session(dir, "decoder_joint-model", session::Quantization::int8);
  const auto preprocessor_path = dir / "nemo128.onnx";
  auto encoder = session::create_session(encoder_path);
  if (!encoder) return std::unexpected(encoder.error());
  auto joint = session::create_session(joint_path);
  if (!joint) return std::unexpected(joint.error());
  auto preprocessor = session::create_session(preprocessor_path);
  if (!preprocessor) return std::unexpected(preprocessor.error());
  auto vocab = decode::tokens::load_vocab_list(dir / "vocab.txt");
  if (!vocab) return std::unexpected(vocab.error());
  // The search cannot work without a blank, which is both its start symbol and its signal to move
  // to the next frame.
  if (!vocab->blank_id)
    return std::unexpected(
        EngineError::io(std::make_error_code(std::errc::invalid_argument), "Missing <blk> token in vocabulary"));
  // Both numbers are read before the vocabulary is moved into the model. The size also marks where
  // the token scores end in the joint's output.
  const std::size_t size = vocab->tokens.size();
  const auto blank = static_cast<std::int32_t>(*vocab->blank_id);
  vorsaline::log::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", size, blank);
  return ParakeetModel{std::move(*encoder), std::move(*joint), std::move(*preprocessor), std::move(*vocab), size, blank};
}

// n is the padded width of a row and lengths holds the real sample count of each. The preprocessor
// turns those counts into feature lengths, and the encoder turns them into the frame counts that
// bound decode_row.
EngineResult<std::vector<UtteranceResult>> transcribe(ParakeetModel& model, std::span<const float> waveforms,
                                                      std::size_t n, std::span<const std::int64_t> lengths) {
  const std::size_t batch = lengths.size();
  if (waveforms.size() != batch * n)
    return std::unexpected(EngineError::audio(
        fmt::format("{} samples do not form {} rows of {}", waveforms.size(), batch, n)));
  const std::array<std::int64_t, 2> wave_shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(n)};
  const std::array<std::int64_t, 1> lens_shape{static_cast<std::int64_t>(batch)};
  auto wave = session::make_tensor<float>(waveforms, wave_shape);
  if (!wave) return std::unexpected(wave.error());
  auto lens = session::make_tensor<std::int64_t>(lengths, lens_shape);
  if (!lens) return std::unexpected(lens.error());

  const std::array<NamedValue, 2> pre_in{NamedValue{"waveforms", &*wave}, NamedValue{"waveforms_lens", &*lens}};
  auto pre = model.preprocessor.run(pre_in);
  if (!pre) return std::unexpected(pre.error());
  auto features = pre->take("features");
  if (!features) return std::unexpected(features.error());
  auto features_lens = pre->take("features_lens");
  if (!features_lens) return std::unexpected(features_lens.error());

  const std::array<NamedValue, 2> enc_in{NamedValue{"audio_signal", &*features}, NamedValue{"length", &*features_lens}};
  auto enc = model.encoder.run(enc_in);
  if (!enc) return std::unexpected(enc.error());
  auto outputs = enc->take("outputs");
  if (!outputs) return std::unexpected(outputs.error());
  auto encoded_lengths = enc->take("encoded_lengths");
  if (!encoded_lengths) return std::unexpected(encoded_lengths.error());
  // Both views borrow from outputs and encoded_lengths, which must therefore stay alive until the
  // last row is decoded.
  auto out_view = session::tensor_view<float>(*outputs, "outputs");
  if (!out_view) return std::unexpected(out_view.error());
  auto len_view = session::tensor_view<std::int64_t>(*encoded_lengths, "encoded_lengths");
  if (!len_view) return std::unexpected(len_view.error());
  if (out_view->shape.size() != 3)
    return std::unexpected(EngineError::inference(
        fmt::format("Encoder output has shape [{}], expected [batch, channels, frames]", fmt::join(out_view->shape, ","))));
  const auto rows = static_cast<std::size_t>(out_view->shape[0]);
  const auto channels = static_cast<std::size_t>(out_view->shape[1]);
  const auto frames = static_cast<std::size_t>(out_view->shape[2]);
  if (len_view->data.size() < rows)
    return std::unexpected(EngineError::inference(
        fmt::format("Encoder returned {} lengths for {} rows", len_view->data.size(), rows)));

  std::vector<UtteranceResult> results;
  for (std::size_t b = 0; b < rows; ++b) {
    const std::int64_t e = len_view->data[b];
    // A negative length would wrap to a huge unsigned number, so it counts as zero frames. One
    // that is too large is cut off inside decode_row.
    const std::size_t valid = e < 0 ? 0 : static_cast<std::size_t>(e);
    auto row = decode_row(model, out_view->data.data() + b * channels * frames, channels, frames, valid);
    if (!row) return std::unexpected(row.error());
    results.push_back(std::move(*row));
  }
  return results;
}

// Joins the pieces of one word, taking one leading mark or space off each. pieces must not be
// empty, because front and back are read unchecked. The copies kept in the Word retain their
// marks.
Word build_word(const std::vector<TimedPiece>& pieces) {
  std::string text;
  for (const auto& p : pieces) {
    std::string_view t = p.text;
    if (t.size() > 2 && t.starts_with(kLowLine)) t.remove_prefix(3);
    else if (t.starts_with(' ')) t.remove_prefix(1);
    text += t;
  }
  return Word{std::string(decode::utf8::trim(text)), pieces, pieces.front().start, pieces.back().end};
}

// Works from the raw token texts, so the spacing of a segment can differ from
// UtteranceResult::text, which went through clean_spaces.
std::vector<TranscriptionSegment> sentence_segments(const std::vector<std::string>& tokens,
                                                    const std::vector<float>& timestamps) {
  std::vector<TimedPiece> pieces;
  const std::size_t count = std::min(tokens.size(), timestamps.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A piece lasts until the next one starts, and the last gets a fixed length. Times 0.08 and
    // 0.40 give the spans 0.08 to 0.40 and 0.40 to 0.45.
    const float end = i + 1 < timestamps.size() ? timestamps[i + 1] : timestamps[i] + kLastPieceDuration;
    pieces.push_back(TimedPiece{tokens[i], timestamps[i], end, decode::utf8::trim(tokens[i]).empty()});
  }

  std::vector<Word> words;
  std::vector<TimedPiece> current;
  auto close_word = [&] {
    if (current.empty()) return;
    auto word = build_word(current);
    if (!word.text.empty()) words.push_back(std::move(word));
    current.clear();
  };
  for (const auto& piece : pieces) {
    // Blank pieces are skipped before the boundary test, so they neither join a word nor start
    // one.
    if (piece.is_blank) continue;
    if (piece.text.starts_with(' ') || piece.text.starts_with(kLowLine)) close_word();
    current.push_back(piece);
  }
  close_word();

  std::vector<TranscriptionSegment> segments;
  // Points into words, which is complete by now and must not grow while these pointers are in use.
  std::vector<const Word*> sentence;
  auto close_sentence = [&] {
    std::string text;
    for (const auto* w : sentence) {
      if (w->text.empty()) continue;
      if (!text.empty()) text += ' ';
      text += w->text;
    }
    if (!text.empty() && !decode::utf8::trim(text).empty())
      segments.push_back(TranscriptionSegment{sentence.front()->start, sentence.back()->end, std::move(text)});
    sentence.clear();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    sentence.push_back(&words[i]);
    // The mark is looked for anywhere in the word, so a closing quote after it does not hide it.
    // The last word also closes its sentence, which keeps text without punctuation.
    if (words[i].text.find_first_of(".!?") != std::string::npos || i + 1 == words.size()) close_sentence();
  }
  return segments;
}

EngineResult<TranscriptionResult> transcribe_samples(ParakeetModel& model, std::span<const float> samples) {
  const std::array<std::int64_t, 1> lengths{static_cast<std::int64_t>(samples.size())};
  auto results = transcribe(model, samples, samples.size(), lengths);
  if (!results) return std::unexpected(results.error());
  if (results->empty()) return std::unexpected(EngineError::inference("No transcription result returned"));
  auto& first = results->front();
  return TranscriptionResult{std::move(first.text), sentence_segments(first.tokens, first.timestamps)};
}

std::string tokens_to_text(const decode::tokens::Vocabulary& vocab, std::span<const std::int64_t> ids) {
  std::string joined;
  for (auto id : ids) {
    // Ids outside the vocabulary, negative ones included, are skipped and not reported as errors.
    if (id < 0 || static_cast<std::size_t>(id) >= vocab.tokens.size()) continue;
    const auto& piece = vocab.tokens[static_cast<std::size_t>(id)];
    if (piece == "<unk>") continue;
    joined += decode::tokens::low_lines_to_spaces(piece);
  }
  return decode::tokens::tidy_text(joined);
}

}  // namespace olvane::onnx::parakeet
