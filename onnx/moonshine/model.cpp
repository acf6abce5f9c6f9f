/*
 * Turns audio into text with an encoder run once and a decoder run once per token. load checks the
 * variant and files, builds both sessions and reads the tokenizer. transcribe encodes the samples,
 * then feeds the decoder its latest token and a cache of its own earlier outputs, taking the
 * best-scoring token until a stop condition or the length cap. That cache is local to one call.
 * decode_tokens finally joins the token texts. The variant table supplies the token rate and cache
 * shape, so the variant given to load has to fit the model files.
 */
#include "onnx/moonshine/model.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "onnx/decode/greedy.h"
#include "onnx/decode/utf8.h"
#include "onnx/moonshine/json.h"
#include "src/base/logging.h"

namespace olvane::onnx::moonshine::model {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::moonshine::model";
constexpr std::string_view kLowLine = "\xE2\x96\x81";  // U+2581, the word marker
constexpr float kMinSeconds = 0.1f;
constexpr float kMaxSeconds = 64.f;

// The variant number is the index into this table, so rows must keep their order. The text in
// unknown_variant names the range 0 to 8 and has to change with the row count.
constexpr std::array<VariantInfo, 9> kVariants{{
    {6.f, 6, 36, 8},
    {13.f, 6, 36, 8},
    {13.f, 6, 36, 8},
    {13.f, 6, 36, 8},
    {13.f, 6, 36, 8},
    {8.f, 6, 36, 8},
    {13.f, 6, 36, 8},
    {6.f, 8, 52, 8},
    {6.f, 8, 52, 8},
}};

using session::NamedValue;

// The cache names of one run, in the order they are fed: layer by layer, "decoder" before
// "encoder", "key" before "value".
struct CacheName {
  std::string past;
  std::string present;
  bool cross;  // an "encoder" entry, written by the first run only
};

// Gives four names per layer, so 6 layers make 24, from past_key_values.0.decoder.key to
// past_key_values.5.encoder.value. Each past input is paired with the present output that refills
// it after a run.
std::vector<CacheName> cache_names(int layers) {
  std::vector<CacheName> names;
  for (int i = 0; i < layers; ++i)
    for (std::string_view kind : {"decoder", "encoder"})
      for (std::string_view kv : {"key", "value"})
        names.push_back({fmt::format("past_key_values.{}.{}.{}", i, kind, kv), fmt::format("present.{}.{}.{}", i, kind, kv),
                         kind == "encoder"});
  return names;
}

// Lets transcribe pass the mask only to a model that takes it, since the runtime rejects an input
// name the model does not have.
bool declares(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> input_names(const session::Session& s) {
  std::vector<std::string> names;
  for (const auto& i : s.inputs()) names.push_back(i.name);
  return names;
}

// Gives -1 for a character that is not a hex digit, which decode_tokens takes as a sign that the
// token is ordinary text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scores of batch 0 at the last position of [batch, positions, vocabulary] logits.
EngineResult<std::span<const float>> last_scores(const Ort::Value& value) {
  auto view = session::tensor_view<float>(value, "logits");
  if (!view) return std::unexpected(view.error());
  const auto& shape = view->shape;
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1)
    return std::unexpected(EngineError::inference(
        fmt::format("logits have shape [{}], expected [batch, positions, vocabulary]", fmt::join(shape, ","))));
  const auto vocabulary = static_cast<std::size_t>(shape[2]);
  // Skips the earlier positions: for shape [1, 3, 10] it starts at 20 and spans 10 scores. The
  // result is a view and not a copy, so the logits value must stay alive while it is read. The
  // shape check above keeps the subtraction from going below zero.
  return view->data.subspan(static_cast<std::size_t>(shape[1] - 1) * vocabulary, vocabulary);
}

EngineError unknown_variant(MoonshineVariant variant) {
  return EngineError::config(fmt::format("Unknown Moonshine variant {}: expected 0 to 8", variant));
}

// Inverts the file's map from text to id into one from id to text. A missing or wrongly typed
// level gives an empty tokenizer instead of an error, and tokenizer_from turns that into one.
Tokenizer tokenizer_from_vocab(const vorsaline::Json& doc) {
  Tokenizer tokenizer;
  if (!doc.is_object()) return tokenizer;
  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return tokenizer;
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return tokenizer;
  // Members come in ascending byte order of their names, so of two with one id the later wins.
  for (const auto& [name, value] : vocab->items())
    if (auto id = json::non_negative(value)) tokenizer.vocab[static_cast<std::uint32_t>(*id)] = name;
  return tokenizer;
}

EngineResult<Tokenizer> tokenizer_from(const vorsaline::Json& doc) {
  Tokenizer tokenizer = tokenizer_from_vocab(doc);
  if (tokenizer.vocab.empty()) return std::unexpected(EngineError::config("No vocabulary found in tokenizer.json"));
  // A non-empty vocabulary proves that the document is an object, so looking up a member here is
  // valid. The list is optional: without it no id counts as special.
  auto added = doc.find("added_tokens");
  if (added == doc.end() || !added->is_array()) return tokenizer;
  for (const auto& entry : *added) {
    if (!entry.is_object()) continue;
    auto special = entry.find("special");
    auto id = entry.find("id");
    // Only an entry marked with a boolean true counts; a missing mark, or one such as the string
    // "true", leaves the id visible in the text.
    if (special == entry.end() || !special->is_boolean() || !special->get<bool>() || id == entry.end()) continue;
    if (auto value = json::non_negative(*id)) tokenizer.special_ids.push_back(static_cast<std::uint32_t>(*value));
  }
  return tokenizer;
}

}  // namespace

// Gives null for a number past the table, so callers must test the result before using it.
const VariantInfo* variant_info(MoonshineVariant variant) {
  return variant < kVariants.size() ? &kVariants[variant] : nullptr;
}

EngineResult<Tokenizer> parse_tokenizer(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return tokenizer_from(*doc);
}

EngineResult<Tokenizer> load_tokenizer(const std::filesystem::path& dir) {
  auto doc = json::read(dir / "tokenizer.json");
  if (!doc) return std::unexpected(doc.error());
  return tokenizer_from(*doc);
}

EngineResult<MoonshineModel> load(const std::filesystem::path& dir, MoonshineVariant variant) {
  // Comes first so that an unknown variant is refused before the disk is touched.
  if (!variant_info(variant))
    return std::unexpected(unknown_variant(variant));
  const auto encoder_path = session::load_session(dir, "encoder_model", session::Quantization::none);
  const auto decoder_path = session::load_session(dir, "decoder_model_merged", session::Quantization::none);
  // Both files are looked for before either session is built, so a missing decoder does not cost
  // an encoder load.
  for (const auto& path : {encoder_path, decoder_path}) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(EngineError::model_not_found(path));
  }
  vorsaline::log::info(kTarget, "Loading Moonshine encoder from {}...", encoder_path.string());
  auto encoder = session::create_session(encoder_path);
  if (!encoder) return std::unexpected(encoder.error());
  vorsaline::log::info(kTarget, "Loading Moonshine decoder from {}...", decoder_path.string());
  auto decoder = session::create_session(decoder_path);
  if (!decoder) return std::unexpected(decoder.error());
  // The names are copied out here because the sessions are moved into the model below. transcribe
  // consults them to decide on the optional mask inputs.
  auto encoder_inputs = input_names(*encoder);
  auto decoder_inputs = input_names(*decoder);
  auto tokenizer = load_tokenizer(dir);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  return MoonshineModel{std::move(*encoder),         std::move(*decoder),        std::move(tokenizer->vocab),
                        std::move(tokenizer->special_ids), std::move(encoder_inputs), std::move(decoder_inputs),
                        variant};
}

// Caps the decoder steps by audio length, rounding up: at 6 tokens per second, 2.5 s allows 15 and
// 1.1 s gives 6.6, so 7. Rounding up leaves even very short audio at least one step. An unknown
// variant gives 0.
std::size_t max_length(std::size_t samples, MoonshineVariant variant) {
  const auto* info = variant_info(variant);
  if (!info) return 0;
  const float seconds = static_cast<float>(samples) / static_cast<float>(kSampleRate);
  return static_cast<std::size_t>(std::ceil(seconds * info->tokens_per_second));
}

EngineResult<TranscriptionResult> transcribe(MoonshineModel& model, std::span<const float> samples) {
  const auto* info = variant_info(model.variant);
  if (!info) return std::unexpected(unknown_variant(model.variant));
  const std::size_t n = samples.size();
  const float duration = static_cast<float>(n) / static_cast<float>(kSampleRate);
  const std::size_t cap = max_length(n, model.variant);
  vorsaline::log::debug(kTarget, "Transcribing {} samples ({:.2f}s), max_length={}", n, duration, cap);
  // Both bounds are inclusive. The test stands before any tensor is made, so audio that is too
  // short or too long, empty input included, costs no model run.
  if (!(duration >= kMinSeconds && duration <= kMaxSeconds))
    return std::unexpected(
        EngineError::inference(fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", duration)));

  const std::array<std::int64_t, 2> audio_shape{1, static_cast<std::int64_t>(n)};
  // The mask has a one for each sample, as a single utterance has no padding to hide. The same
  // tensor serves the encoder and, where declared, the decoder.
  const std::vector<std::int64_t> ones(n, 1);
  auto audio = session::make_tensor<float>(samples, audio_shape);
  if (!audio) return std::unexpected(audio.error());
  auto mask = session::make_tensor<std::int64_t>(ones, audio_shape);
  if (!mask) return std::unexpected(mask.error());

  std::vector<NamedValue> encoder_inputs{{"input_values", &*audio}};
  if (declares(model.encoder_input_names, "attention_mask")) encoder_inputs.push_back({"attention_mask", &*mask});
  auto encoded = model.encoder.run(encoder_inputs);
  if (!encoded) return std::unexpected(encoded.error());
  auto hidden = encoded->take("last_hidden_state");
  if (!hidden) return std::unexpected(hidden.error());
  // The view is made only to check that the value is a float tensor; the value itself goes to the
  // decoder on each step.
  if (auto view = session::tensor_view<float>(*hidden, "last_hidden_state"); !view) return std::unexpected(view.error());

  // Every cache entry starts empty; the first run ignores them (use_cache_branch is false). The
  // decoder's own output values are fed back as they are, without a host copy.
  const auto names = cache_names(info->layers);
  // The leading 0 makes the element count zero, which is what lets an empty span fill the tensor
  // while the other dimensions keep the rank and sizes of a cache entry.
  const std::array<std::int64_t, 4> empty_shape{0, info->heads, 1, info->head_dim};
  std::unordered_map<std::string, Ort::Value> cache;
  for (const auto& name : names) {
    auto empty = session::make_tensor<float>(std::span<const float>{}, empty_shape);
    if (!empty) return std::unexpected(empty.error());
    cache.emplace(name.past, std::move(*empty));
  }
  const bool decoder_mask = declares(model.decoder_input_names, "encoder_attention_mask");

  // The start token stays at the head of the list. decode_tokens leaves it out if it is a special
  // id or has no vocabulary entry.
  std::vector<std::int64_t> tokens{kStartToken};
  std::int64_t previous = kStartToken;
  decode::greedy::RepetitionGuard guard;
  const std::array<std::int64_t, 2> id_shape{1, 1};
  const std::array<std::int64_t, 1> flag_shape{1};
  for (std::size_t step = 0; step < cap; ++step) {
    // Only the latest token is fed, since the cache stands for those before it; without the cache
    // the decoder would lose the earlier text.
    auto ids = session::make_tensor<std::int64_t>(std::span(&previous, 1), id_shape);
    if (!ids) return std::unexpected(ids.error());
    // False on step 0, while the cache is still empty, and true from step 1, when the first run's
    // outputs have filled it.
    const bool use_cache = step > 0;
    auto flag = session::make_tensor<bool>(std::span(&use_cache, 1), flag_shape);
    if (!flag) return std::unexpected(flag.error());
    std::vector<NamedValue> inputs{{"input_ids", &*ids}, {"encoder_hidden_states", &*hidden}, {"use_cache_branch", &*flag}};
    if (decoder_mask) inputs.push_back({"encoder_attention_mask", &*mask});
    // The inputs point at the map's own keys and values, so the cache must not change until the
    // run has returned; it is updated only further down.
    for (const auto& name : names)
      if (auto it = cache.find(name.past); it != cache.end()) inputs.push_back({it->first.c_str(), &it->second});
    auto out = model.decoder.run(inputs);
    if (!out) return std::unexpected(out.error());
    auto logits = out->take("logits");
    if (!logits) return std::unexpected(logits.error());
    auto scores = last_scores(*logits);
    if (!scores) return std::unexpected(scores.error());
    const auto next = static_cast<std::int64_t>(decode::greedy::argmax(*scores));
    // The test comes before the push, so neither the end token nor one refused by the guard
    // reaches the text. Leaving here also skips a cache update that no later step would read.
    if (next == kEndToken || !guard.accept(next)) break;
    tokens.push_back(next);
    previous = next;
    for (const auto& name : names) {
      if (name.cross && use_cache) continue;  // the first run's cross-attention entries serve the whole call
      auto present = out->take(name.present);
      // An output the model does not return leaves the entry from before in place, and the next
      // step feeds that one again.
      if (!present) continue;
      if (auto view = session::tensor_view<float>(*present, name.present); !view) return std::unexpected(view.error());
      cache.insert_or_assign(name.past, std::move(*present));
    }
  }
  return TranscriptionResult{decode_tokens(model, tokens), std::nullopt};
}

// Collects raw bytes for all tokens first and decodes them together, because one character can be
// spread over several byte tokens: <0xC3> followed by <0xA9> is a single é. Decoding token by
// token would turn each half into U+FFFD.
std::string decode_tokens(const MoonshineModel& model, std::span<const std::int64_t> ids) {
  std::string bytes;
  for (const auto id64 : ids) {
    const auto id = static_cast<std::uint32_t>(id64);
    if (std::find(model.special_ids.begin(), model.special_ids.end(), id) != model.special_ids.end()) continue;
    auto it = model.vocab.find(id);
    if (it == model.vocab.end()) continue;
    const std::string& token = it->second;
    // A byte token has exactly six characters, so <0x41> gives 4 * 16 + 1 = 65, the letter A. If
    // either digit is not hex, the token is copied as ordinary text below.
    if (token.size() == 6 && token.starts_with("<0x") && token.back() == '>') {
      const int high = hex_digit(token[3]), low = hex_digit(token[4]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        continue;
      }
    }
    for (std::size_t at = 0; at < token.size();) {
      // Compares the marker's three bytes at each position and writes one space for them. Near the
      // end of the token substr gives a shorter piece, which cannot match, so no separate bounds
      // check is needed.
      if (std::string_view(token).substr(at, kLowLine.size()) == kLowLine) {
        bytes.push_back(' ');
        at += kLowLine.size();
      } else {
        bytes.push_back(token[at++]);
      }
    }
  }
  std::string text = decode::utf8::lossy(bytes);
  // Removes one space only, the one a word marker on the first token leaves; further leading
  // spaces and those at the end are kept.
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace olvane::onnx::moonshine::model
