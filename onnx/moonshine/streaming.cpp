/*
 * Turns a waveform into text with a set of ONNX components run one after another. load reads the
 * configuration, the sessions and the token table; transcribe then sends the samples chunk by
 * chunk through run_frontend, has encode_new_frames turn the collected features into decoder
 * memory, projects that memory with compute_cross_kv and picks one token per decoder step until
 * decode_tokens joins them. A StreamState made fresh for each call holds the buffers, counters and
 * caches that pass between these steps, so their order matters: features before memory, memory
 * before cross keys and values, those before decoding. Component outputs are checked against the
 * configured sizes before they are read, and the first failure ends the call with its error.
 */
#include "onnx/moonshine/streaming.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "onnx/decode/greedy.h"
#include "onnx/decode/utf8.h"
#include "onnx/moonshine/json.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace olvane::onnx::moonshine::streaming {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::moonshine::streaming";
constexpr std::string_view kLowLine = "\xE2\x96\x81";  // U+2581, the word marker
// Used only to turn a sample count into seconds. Nothing here resamples, so the audio must already
// be at this rate.
constexpr std::uint32_t kSampleRate = 16000;

using session::NamedValue;

EngineError inference(std::string text) { return EngineError::inference(std::move(text)); }

// A named output with its data; the value owns the data the view points into.
template <typename T>
struct Output {
  Ort::Value value;
  session::TensorView<T> view;
};

template <typename T>
EngineResult<Output<T>> output(session::RunOutputs& outputs, std::string_view name) {
  auto value = outputs.take(name);
  if (!value) return std::unexpected(value.error());
  auto view = session::tensor_view<T>(*value, name);
  if (!view) return std::unexpected(view.error());
  // Moving an Ort::Value hands over its handle and leaves the tensor buffer in place, so the view
  // made above still points at live data.
  return Output<T>{std::move(*value), std::move(*view)};
}

// The first `count` values of an output that must hold at least that many.
template <typename T>
EngineResult<std::span<const T>> first_values(const Output<T>& out, std::string_view name, std::size_t count) {
  // Extra values are accepted and ignored. The returned span points into the output, which must
  // outlive it.
  if (out.view.data.size() < count)
    return std::unexpected(inference(fmt::format("{} has {} values, expected at least {}", name, out.view.data.size(), count)));
  return out.view.data.first(count);
}

// Frames of [batch, frames, width] with the width the configuration gives.
EngineResult<std::int64_t> frames_of(const Output<float>& out, std::string_view name, std::uint64_t width) {
  const auto& shape = out.view.shape;
  if (shape.size() < 2 || shape[1] < 0)
    return std::unexpected(inference(fmt::format("{} has shape [{}], expected [1, frames, {}]", name, fmt::join(shape, ","), width)));
  // Zero frames is a valid answer and is accepted before the rank and width checks, so both [1, 0]
  // and [1, 0, 320] mean that nothing was produced.
  if (shape[1] == 0) return 0;
  // A negative width turns into a huge unsigned number in the cast and so fails the comparison
  // too.
  if (shape.size() != 3 || shape[0] < 1 || static_cast<std::uint64_t>(shape[2]) != width)
    return std::unexpected(inference(fmt::format("{} has shape [{}], expected [1, frames, {}]", name, fmt::join(shape, ","), width)));
  return shape[1];
}

// Positions of a [depth, 1, nheads, positions, head_dim] cache.
EngineResult<std::int64_t> positions_of(const Output<float>& out, std::string_view name, const StreamingConfig& c) {
  const auto& s = out.view.shape;
  // The position count is the one free dimension, and 0 is allowed for an empty cache. The others
  // must match the configuration, because the next run is given these tensors as they are.
  if (s.size() != 5 || static_cast<std::uint64_t>(s[0]) != c.depth || s[1] != 1 ||
      static_cast<std::uint64_t>(s[2]) != c.nheads || s[3] < 0 || static_cast<std::uint64_t>(s[4]) != c.head_dim)
    return std::unexpected(inference(fmt::format("{} has shape [{}], expected [{}, 1, {}, positions, {}]", name,
                                                 fmt::join(s, ","), c.depth, c.nheads, c.head_dim)));
  return s[3];
}

// The value rule of streaming_config.json: an integer of 0 up to the largest signed 64-bit value,
// else the default. Negative integers, outside the format, count as missing.
std::uint64_t config_value(const vorsaline::Json& doc, const char* key, std::uint64_t fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  auto value = json::non_negative(*it);
  // The upper limit keeps the later casts to signed shapes and token ids from turning negative.
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
  return *value;
}

EngineResult<StreamingConfig> config_from(const vorsaline::Json& doc) {
  StreamingConfig c;
  // Pairs each JSON key with the field it fills. They all default to 0, which lets the checks
  // below treat a missing size like a zero one.
  const std::array<std::pair<const char*, std::uint64_t*>, 13> keys{{
      {"encoder_dim", &c.encoder_dim}, {"decoder_dim", &c.decoder_dim}, {"depth", &c.depth}, {"nheads", &c.nheads},
      {"head_dim", &c.head_dim}, {"vocab_size", &c.vocab_size}, {"bos_id", &c.bos_id}, {"eos_id", &c.eos_id},
      {"frame_len", &c.frame_len}, {"total_lookahead", &c.total_lookahead}, {"d_model_frontend", &c.d_model_frontend},
      {"c1", &c.c1}, {"c2", &c.c2},
  }};
  for (const auto& [key, field] : keys) *field = config_value(doc, key, 0);
  c.max_seq_len = config_value(doc, "max_seq_len", kDefaultMaxSeqLen);
  // An explicit 0 counts as missing; as a cap it would stop decoding before the first token.
  if (c.max_seq_len == 0) c.max_seq_len = kDefaultMaxSeqLen;
  if (c.decoder_dim == 0 || c.depth == 0 || c.vocab_size == 0)
    return std::unexpected(EngineError::config("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"));
  // Every size the run allocates or reads by must be there and bounded, or the caches and frames
  // would be sized to nothing (or to more than memory) and read past what the components return.
  const std::array<std::tuple<const char*, std::uint64_t, std::uint64_t>, 8> geometry{{
      {"encoder_dim", c.encoder_dim, kMaxDimension}, {"decoder_dim", c.decoder_dim, kMaxDimension},
      {"depth", c.depth, kMaxDimension}, {"nheads", c.nheads, kMaxDimension}, {"head_dim", c.head_dim, kMaxDimension},
      {"vocab_size", c.vocab_size, kMaxVocabulary}, {"d_model_frontend", c.d_model_frontend, kMaxDimension},
      {"c1", c.c1, kMaxDimension},
  }};
  // With each factor at most 65536, products stay small for 64 bits: the largest convolution state
  // is 4 x 65536 = 262144 floats.
  for (const auto& [key, value, bound] : geometry)
    if (value == 0 || value > bound)
      return std::unexpected(
          EngineError::config(fmt::format("Invalid streaming config: {} must be between 1 and {}, got {}", key, bound, value)));
  return c;
}

EngineResult<Ort::Value> empty_cache(const StreamingConfig& c) {
  // Zero positions make the element count 0, which is why an empty span fits the shape. With depth
  // 6, 8 heads and head_dim 36 the shape is [6, 1, 8, 0, 36].
  const std::array<std::int64_t, 5> shape{static_cast<std::int64_t>(c.depth), 1, static_cast<std::int64_t>(c.nheads), 0,
                                          static_cast<std::int64_t>(c.head_dim)};
  return session::make_tensor<float>(std::span<const float>{}, shape);
}

// Runs one chunk and replaces the carried state with what the component returns, so chunks must
// arrive in order and exactly once. State is written piece by piece as outputs are checked; after
// an error it may be half updated and must be dropped, as transcribe does by returning.
EngineResult<void> run_frontend(StreamingModel& model, StreamState& state, std::span<const float> chunk) {
  const auto& c = model.config;
  // The shape follows the real chunk length, since the last chunk of a recording may be shorter
  // than kChunkSamples.
  const std::array<std::int64_t, 2> chunk_shape{1, static_cast<std::int64_t>(chunk.size())};
  const std::array<std::int64_t, 2> buffer_shape{1, static_cast<std::int64_t>(kSampleBuffer)};
  const std::array<std::int64_t, 1> scalar_shape{1};
  const std::array<std::int64_t, 3> conv1_shape{1, static_cast<std::int64_t>(c.d_model_frontend), kConvSteps};
  const std::array<std::int64_t, 3> conv2_shape{1, static_cast<std::int64_t>(c.c1), kConvSteps};
  auto audio = session::make_tensor<float>(chunk, chunk_shape);
  if (!audio) return std::unexpected(audio.error());
  auto buffer = session::make_tensor<float>(state.sample_buffer, buffer_shape);
  if (!buffer) return std::unexpected(buffer.error());
  auto sample_len = session::make_tensor<std::int64_t>(std::span(&state.sample_len, 1), scalar_shape);
  if (!sample_len) return std::unexpected(sample_len.error());
  auto conv1 = session::make_tensor<float>(state.conv1_buffer, conv1_shape);
  if (!conv1) return std::unexpected(conv1.error());
  auto conv2 = session::make_tensor<float>(state.conv2_buffer, conv2_shape);
  if (!conv2) return std::unexpected(conv2.error());
  auto frame_count = session::make_tensor<std::int64_t>(std::span(&state.frame_count, 1), scalar_shape);
  if (!frame_count) return std::unexpected(frame_count.error());
  // The entries hold pointers to the local tensors above, which must stay alive until the run
  // returns.
  const std::array<NamedValue, 6> inputs{NamedValue{"audio_chunk", &*audio},   NamedValue{"sample_buffer", &*buffer},
                                         NamedValue{"sample_len", &*sample_len}, NamedValue{"conv1_buffer", &*conv1},
                                         NamedValue{"conv2_buffer", &*conv2},    NamedValue{"frame_count", &*frame_count}};
  auto out = model.frontend.run(inputs);
  if (!out) return std::unexpected(out.error());

  auto features = output<float>(*out, "features");
  if (!features) return std::unexpected(features.error());
  auto frames = frames_of(*features, "features", c.encoder_dim);
  if (!frames) return std::unexpected(frames.error());
  // A chunk may give no frames. The features then stay as they are, but the buffers and counters
  // below still have to be carried over.
  if (*frames > 0) {
    // Frames are stored row after row, so 4 frames of width 320 need 1280 values.
    auto values = first_values(*features, "features", static_cast<std::size_t>(*frames) * c.encoder_dim);
    if (!values) return std::unexpected(values.error());
    state.features.insert(state.features.end(), values->begin(), values->end());
    state.frames_total += *frames;
  }

  auto next_buffer = output<float>(*out, "sample_buffer_out");
  if (!next_buffer) return std::unexpected(next_buffer.error());
  // Exactly kSampleBuffer values are kept, so the fixed input shape of the next call still fits
  // the vector.
  auto buffer_values = first_values(*next_buffer, "sample_buffer_out", kSampleBuffer);
  if (!buffer_values) return std::unexpected(buffer_values.error());
  state.sample_buffer.assign(buffer_values->begin(), buffer_values->end());

  auto next_len = output<std::int64_t>(*out, "sample_len_out");
  if (!next_len) return std::unexpected(next_len.error());
  auto len_value = first_values(*next_len, "sample_len_out", 1);
  if (!len_value) return std::unexpected(len_value.error());
  state.sample_len = len_value->front();

  // The convolution states may come back shorter; the rest is zeros.
  for (auto [name, buffer_state] : {std::pair{"conv1_buffer_out", &state.conv1_buffer}, std::pair{"conv2_buffer_out", &state.conv2_buffer}}) {
    auto next_conv = output<float>(*out, name);
    if (!next_conv) return std::unexpected(next_conv.error());
    const auto& data = next_conv->view.data;
    // The state vector keeps its size whatever comes back: for a state of 256 values, an output of
    // 200 is followed by 56 zeros, and one of 300 is cut to 256. The input shape of the next chunk
    // relies on that size.
    const std::size_t kept = std::min(data.size(), buffer_state->size());
    std::copy_n(data.begin(), kept, buffer_state->begin());
    std::fill(buffer_state->begin() + static_cast<std::ptrdiff_t>(kept), buffer_state->end(), 0.f);
  }

  auto next_count = output<std::int64_t>(*out, "frame_count_out");
  if (!next_count) return std::unexpected(next_count.error());
  auto count_value = first_values(*next_count, "frame_count_out", 1);
  if (!count_value) return std::unexpected(count_value.error());
  state.frame_count = count_value->front();
  return {};
}

// Encodes the frames not yet encoded (with their left context) and adapts them into memory.
EngineResult<void> encode_new_frames(StreamingModel& model, StreamState& state) {
  const auto& c = model.config;
  // Frames collected by the frontend but not yet turned into memory. transcribe calls this once
  // after the last chunk, so there it covers the whole recording; the counters also allow repeated
  // calls as features grow.
  const std::int64_t fresh = state.frames_total - state.frames_encoded;
  if (state.frames_total == 0 || fresh <= 0) return {};
  const std::int64_t left = kLeftContextPerLayer * static_cast<std::int64_t>(c.depth);
  // The window reaches back over frames already encoded to give the new ones context. With depth 6
  // the context is 96 frames; if 150 of 170 frames are encoded, the window starts at 54 and holds
  // 116 frames.
  const std::int64_t window_start = std::max<std::int64_t>(0, state.frames_encoded - left);
  const auto width = static_cast<std::int64_t>(c.encoder_dim);
  const std::array<std::int64_t, 3> window_shape{1, state.frames_total - window_start, width};
  auto window = session::make_tensor<float>(std::span(state.features).subspan(static_cast<std::size_t>(window_start * width)),
                                            window_shape);
  if (!window) return std::unexpected(window.error());
  const std::array<NamedValue, 1> encoder_inputs{NamedValue{"features", &*window}};
  auto encoded_out = model.encoder.run(encoder_inputs);
  if (!encoded_out) return std::unexpected(encoded_out.error());
  auto encoded = output<float>(*encoded_out, "encoded");
  if (!encoded) return std::unexpected(encoded.error());
  auto encoded_frames = frames_of(*encoded, "encoded", c.encoder_dim);
  if (!encoded_frames) return std::unexpected(encoded_frames.error());
  // Number of leading context rows in the encoder output. In the example above it is 150 - 54 =
  // 96, and with 20 new frames the encoder must return at least 116.
  const std::int64_t offset = state.frames_encoded - window_start;
  if (offset + fresh > *encoded_frames)
    return std::unexpected(inference(
        fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, *encoded_frames)));

  const std::array<std::int64_t, 3> fresh_shape{1, fresh, width};
  // Only the new rows go to the adapter. The context rows already have their place in memory, and
  // adapting them again would duplicate it.
  auto rows = session::make_tensor<float>(
      encoded->view.data.subspan(static_cast<std::size_t>(offset * width), static_cast<std::size_t>(fresh * width)), fresh_shape);
  if (!rows) return std::unexpected(rows.error());
  const std::array<std::int64_t, 1> scalar_shape{1};
  // Tells the adapter the position of the first new row in the whole stream, which it cannot see
  // from the rows alone.
  auto pos_offset = session::make_tensor<std::int64_t>(std::span(&state.pos_offset, 1), scalar_shape);
  if (!pos_offset) return std::unexpected(pos_offset.error());
  const std::array<NamedValue, 2> adapter_inputs{NamedValue{"encoded", &*rows}, NamedValue{"pos_offset", &*pos_offset}};
  auto adapted = model.adapter.run(adapter_inputs);
  if (!adapted) return std::unexpected(adapted.error());
  auto memory = output<float>(*adapted, "memory");
  if (!memory) return std::unexpected(memory.error());
  // The adapter must give one row of decoder_dim values for each new frame; memory_frames counts
  // on this one-to-one relation.
  auto values = first_values(*memory, "memory", static_cast<std::size_t>(fresh) * c.decoder_dim);
  if (!values) return std::unexpected(values.error());
  state.memory.insert(state.memory.end(), values->begin(), values->end());
  state.memory_frames += fresh;
  // Cross keys and values made from the shorter memory no longer match it. Clearing the flag makes
  // the decoding loop compute them again before its next step.
  state.cross_valid = false;
  // The counters and the memory change only after every check has passed, so a call that returns
  // an error leaves the state as it was.
  state.frames_encoded = state.frames_total;
  state.pos_offset += fresh;
  return {};
}

}  // namespace

EngineResult<StreamingConfig> parse_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return config_from(*doc);
}

// Reads length-prefixed entries, where the position of an entry is its token id. A first byte
// below 0x80 is the length itself; otherwise its low seven bits are joined by a second byte
// counted in units of 128. The bytes 0x85 0x02 give 5 + 128 x 2 = 261.
EngineResult<std::vector<std::string>> parse_tokenizer(std::string_view bytes) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    std::size_t length = c;
    std::size_t header = 1;
    if (c >= 0x80) {
      // An entry cut off in its header or, below, in its body ends the reading without an error;
      // the tokens before it are kept.
      if (pos + 1 >= bytes.size()) break;
      length = (c - 0x80u) + 128u * static_cast<unsigned char>(bytes[pos + 1]);
      header = 2;
    }
    // The header is known to fit at this point, so the subtraction cannot wrap below zero.
    if (bytes.size() - pos - header < length) break;
    // A zero length still adds an empty string, because skipping it would shift the id of every
    // later token.
    tokens.emplace_back(bytes.substr(pos + header, length));
    pos += header + length;
  }
  if (tokens.empty()) return std::unexpected(EngineError::config("No tokens found in tokenizer.bin"));
  return tokens;
}

EngineResult<session::Session> load_component(const std::filesystem::path& dir, session::Quantization q, unsigned threads,
                                              std::string_view name) {
  std::vector<std::string> candidates;
  if (q == session::Quantization::none) {
    candidates = {fmt::format("{}.ort", name), fmt::format("{}.onnx", name)};
  } else {
    const std::string_view word = q == session::Quantization::fp16 ? "fp16" : q == session::Quantization::int8 ? "int8" : "int4";
    // The order is the preference, and any .ort file comes before any .onnx file. For the encoder
    // with int8 it is encoder.int8.ort, encoder.ort, encoder.int8.onnx, encoder.onnx, so a plain
    // .ort wins over a quantized .onnx.
    candidates = {fmt::format("{}.{}.ort", name, word), fmt::format("{}.ort", name), fmt::format("{}.{}.onnx", name, word),
                  fmt::format("{}.onnx", name)};
  }
  for (const auto& candidate : candidates) {
    const auto path = dir / candidate;
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as absent.
    if (!std::filesystem::exists(path, ec)) continue;
    vorsaline::log::info(kTarget, "Loading streaming model component: {}", path.string());
    // The first file found decides the result: if its session cannot be created, that error is
    // returned and no later candidate is tried. A thread count of 0 is passed on as no value.
    return session::create_session(path, threads > 0 ? std::optional<unsigned>(threads) : std::nullopt);
  }
  // The error names the preferred file, not every name that was tried.
  return std::unexpected(EngineError::model_not_found(dir / candidates.front()));
}

EngineResult<std::vector<std::string>> load_tokenizer(const std::filesystem::path& dir) {
  const auto path = dir / "tokenizer.bin";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(EngineError::model_not_found(path));
  auto bytes = vorsaline::read_file(path);
  if (!bytes) return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error), bytes.error()));
  return parse_tokenizer(*bytes);
}

EngineResult<StreamingModel> load(const std::filesystem::path& dir, session::Quantization q, unsigned threads) {
  // The configuration is checked first, so an invalid one fails before any session is created.
  auto doc = json::read(dir / "streaming_config.json");
  if (!doc) return std::unexpected(doc.error());
  auto config = config_from(*doc);
  if (!config) return std::unexpected(config.error());
  std::vector<session::Session> sessions;
  // The order here must match the indices used at the end and the member order of StreamingModel.
  // The sessions share one type, so a swap would compile and only go wrong at run time.
  for (std::string_view name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    auto s = load_component(dir, q, threads, name);
    if (!s) return std::unexpected(s.error());
    sessions.push_back(std::move(*s));
  }
  auto tokens = load_tokenizer(dir);
  if (!tokens) return std::unexpected(tokens.error());
  vorsaline::log::info(kTarget, "Loaded streaming model from {}", dir.string());
  return StreamingModel{std::move(sessions[0]), std::move(sessions[1]), std::move(sessions[2]), std::move(sessions[3]),
                        std::move(sessions[4]), std::move(*tokens),     *config};
}

// The start of a recording: silent buffers, zero counters and self-attention caches without
// positions. The cross caches stay null until compute_cross_kv fills them, so no decoder step may
// run before that.
EngineResult<StreamState> make_state(const StreamingConfig& config) {
  StreamState state;
  state.sample_buffer.assign(kSampleBuffer, 0.f);
  state.conv1_buffer.assign(kConvSteps * config.d_model_frontend, 0.f);
  state.conv2_buffer.assign(kConvSteps * config.c1, 0.f);
  auto k = empty_cache(config);
  if (!k) return std::unexpected(k.error());
  auto v = empty_cache(config);
  if (!v) return std::unexpected(v.error());
  state.k_self = std::move(*k);
  state.v_self = std::move(*v);
  return state;
}

std::size_t max_tokens(std::size_t samples, std::uint64_t max_seq_len) {
  const float seconds = static_cast<float>(samples) / static_cast<float>(kSampleRate);
  // Rounding up gives even a short clip one step: 1280 samples are 0.08 s, 0.52 tokens, so 1. One
  // second gives 7, no samples give 0, and the default limit of 448 takes over at about 69 s.
  const auto cap = static_cast<std::uint64_t>(std::ceil(seconds * kTokensPerSecond));
  return static_cast<std::size_t>(std::min(max_seq_len, cap));
}

// Projects the whole memory each time, not just its newest rows, so the result replaces the
// earlier pair instead of extending it.
EngineResult<void> compute_cross_kv(StreamingModel& model, StreamState& state) {
  if (state.memory_frames == 0) return std::unexpected(inference("Memory is empty, cannot compute cross K/V"));
  const std::array<std::int64_t, 3> shape{1, state.memory_frames, static_cast<std::int64_t>(model.config.decoder_dim)};
  auto memory = session::make_tensor<float>(state.memory, shape);
  if (!memory) return std::unexpected(memory.error());
  const std::array<NamedValue, 1> inputs{NamedValue{"memory", &*memory}};
  auto out = model.cross_kv.run(inputs);
  if (!out) return std::unexpected(out.error());
  auto k = output<float>(*out, "k_cross");
  if (!k) return std::unexpected(k.error());
  auto v = output<float>(*out, "v_cross");
  if (!v) return std::unexpected(v.error());
  auto k_len = positions_of(*k, "k_cross", model.config);
  if (!k_len) return std::unexpected(k_len.error());
  auto v_len = positions_of(*v, "v_cross", model.config);
  if (!v_len) return std::unexpected(v_len.error());
  // Keys and values are used in pairs, one of each per position, so differing lengths cannot be
  // decoded with.
  if (*v_len != *k_len)
    return std::unexpected(inference(fmt::format("v_cross has {} positions, k_cross {}", *v_len, *k_len)));
  // Both tensors are stored only after both are checked, so the state never holds a new key cache
  // beside an old value cache.
  state.k_cross = std::move(k->value);
  state.v_cross = std::move(v->value);
  state.cross_len = *k_len;
  state.cross_valid = true;
  return {};
}

EngineResult<TranscriptionResult> transcribe(StreamingModel& model, std::span<const float> samples) {
  auto state = make_state(model.config);
  if (!state) return std::unexpected(state.error());
  // With no samples the loop does not run, no frames appear, and the call returns empty text
  // below.
  for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
    auto chunk = samples.subspan(at, std::min(kChunkSamples, samples.size() - at));
    if (auto ok = run_frontend(model, *state, chunk); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = encode_new_frames(model, *state); !ok) return std::unexpected(ok.error());
  // Must come before compute_cross_kv, which reports empty memory as an error. Audio too short to
  // give a frame is thus an empty result, not a failure.
  if (state->memory_frames == 0) return TranscriptionResult{"", std::nullopt};
  if (auto ok = compute_cross_kv(model, *state); !ok) return std::unexpected(ok.error());

  const auto& c = model.config;
  const std::size_t cap = max_tokens(samples.size(), c.max_seq_len);
  // The start token is only fed to the first step and is not added to the ids.
  auto token = static_cast<std::int64_t>(c.bos_id);
  std::vector<std::int64_t> ids;
  decode::greedy::RepetitionGuard guard;
  const std::array<std::int64_t, 2> token_shape{1, 1};
  for (std::size_t step = 0; step < cap; ++step) {
    // Memory does not grow inside this loop, so the flag set above stays true; the check matters
    // once encoding is mixed in between steps.
    if (!state->cross_valid)
      if (auto ok = compute_cross_kv(model, *state); !ok) return std::unexpected(ok.error());
    auto token_value = session::make_tensor<std::int64_t>(std::span(&token, 1), token_shape);
    if (!token_value) return std::unexpected(token_value.error());
    // Only the latest token is fed, since earlier ones live in the self-attention cache. The
    // decoder calls its cross inputs out_k_cross and out_v_cross, while the projector names the
    // same tensors k_cross and v_cross.
    const std::array<NamedValue, 5> inputs{NamedValue{"token", &*token_value}, NamedValue{"k_self", &state->k_self},
                                           NamedValue{"v_self", &state->v_self}, NamedValue{"out_k_cross", &state->k_cross},
                                           NamedValue{"out_v_cross", &state->v_cross}};
    auto out = model.decoder_kv.run(inputs);
    if (!out) return std::unexpected(out.error());
    auto k = output<float>(*out, "out_k_self");
    if (!k) return std::unexpected(k.error());
    auto v = output<float>(*out, "out_v_self");
    if (!v) return std::unexpected(v.error());
    auto k_len = positions_of(*k, "out_k_self", c);
    if (!k_len) return std::unexpected(k_len.error());
    auto v_len = positions_of(*v, "out_v_self", c);
    if (!v_len) return std::unexpected(v_len.error());
    if (*v_len != *k_len)
      return std::unexpected(inference(fmt::format("out_v_self has {} positions, out_k_self {}", *v_len, *k_len)));
    // Replacing the caches is possible only now that the run, whose inputs pointed at them, has
    // finished. The next step then sees this token as part of the past.
    state->k_self = std::move(k->value);
    state->v_self = std::move(v->value);
    state->self_len = *k_len;
    auto logits = output<float>(*out, "logits");
    if (!logits) return std::unexpected(logits.error());
    auto scores = first_values(*logits, "logits", static_cast<std::size_t>(c.vocab_size));
    if (!scores) return std::unexpected(scores.error());
    const auto next = static_cast<std::int64_t>(decode::greedy::argmax(*scores));
    // The end token is tested first and never reaches the guard. A token that stops the loop, by
    // either test, is not added to the text.
    if (static_cast<std::uint64_t>(next) == c.eos_id || !guard.accept(next)) break;
    ids.push_back(next);
    token = next;
  }
  return TranscriptionResult{decode_tokens(model, ids), std::nullopt};
}

std::string decode_tokens(const StreamingModel& model, std::span<const std::int64_t> ids) {
  std::string bytes;
  for (const auto id : ids) {
    // The scores span vocab_size, which nothing ties to the number of entries in the token table,
    // so an id without an entry is skipped.
    if (id < 0 || static_cast<std::uint64_t>(id) >= model.tokens.size()) continue;
    const std::string& token = model.tokens[static_cast<std::size_t>(id)];
    if (token.empty()) continue;
    // Any entry wrapped in angle brackets is dropped, whatever stands between them; the
    // two-character entry <> is kept as text.
    if (token.size() >= 3 && token.front() == '<' && token.back() == '>') continue;  // control tokens
    bytes += token;
  }
  // The bytes are joined before the UTF-8 step because one character may be split over tokens. If
  // C3 and A9 come from two tokens, they decode together to one letter but separately would both
  // be invalid.
  std::string text = decode::utf8::lossy(bytes);
  // Each three-byte marker becomes one space, and the search goes on right after it. A marker
  // before the first word leaves a leading space, which the trim removes.
  for (auto at = text.find(kLowLine); at != std::string::npos; at = text.find(kLowLine, at + 1)) text.replace(at, kLowLine.size(), " ");
  return std::string(decode::utf8::trim(text));
}

}  // namespace olvane::onnx::moonshine::streaming
