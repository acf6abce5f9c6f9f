/*
 * Runs a recurrent ONNX model over single frames and turns its output into a voice decision.
 * create loads the model and is the way to get an instance; after that probability feeds the
 * samples and the state left by the previous frame, then stores the new state. is_voice and
 * push_frame both call probability, so each frame should go through just one of them, in stream
 * order. Call reset before an unrelated stream.
 */
#include "src/audio_toolkit/vad/silero_vad.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include <fmt/format.h>

#include "onnx/session/session.h"

namespace vorsaline::audio_toolkit::vad {

namespace {

constexpr std::array<int64_t, 2> kInputShape{1, static_cast<int64_t>(SileroVad::kFrame)};
constexpr std::array<int64_t, 3> kStateShape{2, 1, 64};
constexpr std::array<int64_t, 2> kOutputShape{1, 1};
// Must equal the product of kStateShape (128), since the state tensors are laid over arrays of
// this size.
constexpr std::size_t kStateSize = 2 * 1 * 64;

}  // namespace

// Tensors are views over buffers owned here, so a frame allocates nothing in our code.
struct SileroVad::Impl {
  // Starts empty, as create constructs Impl first and assigns the loaded session afterwards.
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, kFrame> input{};
  int64_t sample_rate = 16000;
  // h and c are what the next run reads; the model writes to the separate _next arrays, so input
  // is not overwritten while it runs.
  std::array<float, kStateSize> h{}, c{}, h_next{}, c_next{};
  float output = 0.0f;
};

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model) {
  auto impl = std::make_unique<Impl>();
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    impl->session = Ort::Session(olvane::onnx::session::environment(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    // ONNX Runtime reports load errors by exception; they become a failed Result here.
    return fail(fmt::format("Failed to load the voice activity model {}: {}", model.string(), e.what()));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(impl)));
}

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::~SileroVad() = default;

Result<float> SileroVad::probability(std::span<const float> frame) {
  if (frame.size() != kFrame) return fail(frame_length_error(kFrame, frame.size()));
  Impl& m = *impl_;
  std::copy(frame.begin(), frame.end(), m.input.begin());
  // Names and tensors are paired by position, so the order here must match the inputs and outputs
  // arrays below.
  static const char* const kInputs[] = {"input", "sr", "h", "c"};
  static const char* const kOutputs[] = {"output", "hn", "cn"};
  try {
    // The sample rate is passed with no dimensions, as a scalar.
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), kInputShape.data(), kInputShape.size()),
        Ort::Value::CreateTensor<int64_t>(m.memory, &m.sample_rate, 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(m.memory, m.h.data(), m.h.size(), kStateShape.data(), kStateShape.size()),
        Ort::Value::CreateTensor<float>(m.memory, m.c.data(), m.c.size(), kStateShape.data(), kStateShape.size())};
    // These tensors are allocated up front, so Run writes straight into output, h_next and c_next.
    std::array<Ort::Value, 3> outputs{
        Ort::Value::CreateTensor<float>(m.memory, &m.output, 1, kOutputShape.data(), kOutputShape.size()),
        Ort::Value::CreateTensor<float>(m.memory, m.h_next.data(), m.h_next.size(), kStateShape.data(), kStateShape.size()),
        Ort::Value::CreateTensor<float>(m.memory, m.c_next.data(), m.c_next.size(), kStateShape.data(), kStateShape.size())};
    m.session.Run(Ort::RunOptions{nullptr}, kInputs, inputs.data(), inputs.size(), kOutputs, outputs.data(),
                  outputs.size());
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  }
  // Reached only after a successful run; a failed one keeps the previous state.
  m.h = m.h_next;
  m.c = m.c_next;
  return m.output;
}

Result<bool> SileroVad::is_voice(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return fail(p.error());
  return is_speech_probability(*p);
}

Result<VadFrame> SileroVad::push_frame(std::span<const float> frame) {
  auto voiced = is_voice(frame);
  if (!voiced) return fail(voiced.error());
  return *voiced ? VadFrame::speech(frame) : VadFrame::noise();
}

// The _next arrays need no clearing, because a run fills them before they are copied.
void SileroVad::reset() {
  impl_->h.fill(0.0f);
  impl_->c.fill(0.0f);
}

}  // namespace vorsaline::audio_toolkit::vad
