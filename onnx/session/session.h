#pragma once
// The layer every ONNX engine stands on: result and error values, model-file choice inside a model
// directory, sessions created with the process-wide accelerator preference, tensors, named runs and
// the readers of a model's custom metadata.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace olvane {

struct TranscriptionSegment {
  float start = 0.f;
  float end = 0.f;
  std::string text;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TranscriptionSegment>> segments;
};

class EngineError {
 public:
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  static EngineError model_not_found(const std::filesystem::path& path) { return {Kind::ModelNotFound, path.string(), {}}; }
  static EngineError inference(std::string text) { return {Kind::Inference, std::move(text), {}}; }
  static EngineError audio(std::string text) { return {Kind::Audio, std::move(text), {}}; }
  static EngineError config(std::string text) { return {Kind::Config, std::move(text), {}}; }
  // A system I/O error: its code and its own text.
  static EngineError io(std::error_code code, std::string text) { return {Kind::Io, std::move(text), code}; }
  static EngineError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::error_code io_code() const { return code_; }
  // The display text, fixed per kind.
  std::string message() const;

 private:
  EngineError(Kind kind, std::string detail, std::error_code code) : kind_(kind), detail_(std::move(detail)), code_(code) {}
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace olvane

namespace olvane::onnx::session {

enum class Accelerator : std::uint8_t { auto_ = 0, cpu = 1, cuda = 2, directml = 3, rocm = 4, coreml = 5, webgpu = 6 };
std::string_view accelerator_name(Accelerator a);

// The process-wide preference; applies to sessions created after the call.
void set_accelerator(Accelerator a);
Accelerator accelerator();

enum class Quantization : std::uint8_t { none = 0, fp16 = 1, int8 = 2, int4 = 3 };

// The model file for `stem`: the quantised variant when it exists, else the plain "<stem>.onnx".
std::filesystem::path load_session(const std::filesystem::path& dir, std::string_view stem, Quantization q);
// The first existing of dir/a, dir/b, dir/onnx/a, dir/onnx/b; else ModelNotFound for dir/message_name.
EngineResult<std::filesystem::path> resolve_model_file(const std::filesystem::path& dir, std::string_view a,
                                                       std::string_view b, std::string_view message_name);

// A declared input or output: its name and value type.
struct ValueInfo {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension; tensors only
  std::string rendered;             // e.g. "tensor(float)[1,-1,80]"
};

struct NamedValue {
  const char* name;
  const Ort::Value* value;
};

// A tensor of the caller's that a run writes an output into; its shape must be the output's.
struct OutputBuffer {
  const char* name;
  Ort::Value* value;
};

// Outputs of one run, taken by name.
class RunOutputs {
 public:
  RunOutputs(std::vector<std::string> names, std::vector<Ort::Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  // The output, or Inference "Missing output: <name>".
  EngineResult<Ort::Value> take(std::string_view name);
  // The output, or Inference with the engine's own text for its absence.
  EngineResult<Ort::Value> take(std::string_view name, std::string_view missing_text);

 private:
  std::vector<std::string> names_;
  std::vector<Ort::Value> values_;
};

class Session {
 public:
  Session(Ort::Session session, std::vector<ValueInfo> inputs, std::vector<ValueInfo> outputs);

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* input(std::string_view name) const;

  // Custom metadata lookup; a runtime failure is returned as its message.
  std::expected<std::optional<std::string>, std::string> metadata(const std::string& key) const;

  // Runs with the given inputs and asks for every declared output (absent ones come back missing).
  EngineResult<RunOutputs> run(std::span<const NamedValue> inputs);
  // The same, with the outputs named in `into` written into the caller's tensors, which stay the
  // caller's (they are not among the outputs returned): the runtime allocates nothing for them.
  EngineResult<RunOutputs> run(std::span<const NamedValue> inputs, std::span<const OutputBuffer> into);

  Ort::Session& raw() { return session_; }

 private:
  Ort::Session session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

// The one ONNX Runtime environment of the process.
Ort::Env& environment();

EngineResult<Session> create_session(const std::filesystem::path& path, std::optional<unsigned> intra_threads = std::nullopt);

EngineResult<std::optional<std::int32_t>> metadata_i32(const Session& s, const std::string& key,
                                                       std::optional<std::int32_t> fallback = std::nullopt);
EngineResult<std::optional<std::vector<float>>> metadata_f32_list(const Session& s, const std::string& key);

// Owning CPU tensors (the data is copied in).
template <typename T>
EngineResult<Ort::Value> make_tensor(std::span<const T> data, std::span<const std::int64_t> shape);
extern template EngineResult<Ort::Value> make_tensor<float>(std::span<const float>, std::span<const std::int64_t>);
extern template EngineResult<Ort::Value> make_tensor<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int64_t>);
extern template EngineResult<Ort::Value> make_tensor<std::int64_t>(std::span<const std::int64_t>, std::span<const std::int64_t>);
extern template EngineResult<Ort::Value> make_tensor<bool>(std::span<const bool>, std::span<const std::int64_t>);

// A float tensor of zeros, filled in place.
EngineResult<Ort::Value> zeros_tensor(std::span<const std::int64_t> shape);

// A tensor's element data and shape; Inference when the value is not a tensor of T.
template <typename T>
struct TensorView {
  std::span<const T> data;
  std::vector<std::int64_t> shape;
};
template <typename T>
EngineResult<TensorView<T>> tensor_view(const Ort::Value& value, std::string_view name);
extern template EngineResult<TensorView<float>> tensor_view<float>(const Ort::Value&, std::string_view);
extern template EngineResult<TensorView<std::int32_t>> tensor_view<std::int32_t>(const Ort::Value&, std::string_view);
extern template EngineResult<TensorView<std::int64_t>> tensor_view<std::int64_t>(const Ort::Value&, std::string_view);

// Parsers behind the metadata readers, with the runtime's wording of parse failures.
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
std::expected<float, std::string> parse_f32(std::string_view text);

}  // namespace olvane::onnx::session
