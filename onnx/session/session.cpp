/*
 * Wraps ONNX Runtime so that the engines deal in named values and returned errors instead of
 * exceptions. create_session applies the thread settings, opens a model in the shared environment
 * and records the descriptions of its inputs and outputs, which Session::run later uses to request
 * every output by name. Data goes in through make_tensor, which copies, and comes out through
 * RunOutputs::take, which hands over ownership, and tensor_view, which only borrows. The metadata
 * helpers parse a model's custom strings strictly and tell an absent key from a bad one. The
 * accelerator preference and the environment are shared by the whole process.
 */
#include "onnx/session/session.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/text.h"

namespace olvane {

// Puts a prefix for the kind before the detail. Io and Other return the detail alone, so their
// text must make sense without one.
std::string EngineError::message() const {
  switch (kind_) {
    case Kind::ModelNotFound: return fmt::format("model not found: {}", detail_);
    case Kind::Inference: return fmt::format("inference error: {}", detail_);
    case Kind::Audio: return fmt::format("audio error: {}", detail_);
    case Kind::Config: return fmt::format("config error: {}", detail_);
    case Kind::Io:
    case Kind::Other: return detail_;
  }
  return detail_;
}

}  // namespace olvane

namespace olvane::onnx::session {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::session";

// Process-wide preference, read by create_session when a session is made, so a later change leaves
// existing sessions as they are. Relaxed ordering is enough because no other data is published
// through it.
std::atomic<std::uint8_t> g_accelerator{0};

// The CPUs this process may run on when its affinity mask leaves some of the machine's out (taskset,
// a container's CPU set); nothing when it may use them all.
std::optional<int> confined_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure counts as unconfined. That includes a machine whose kernel mask is larger than the
  // fixed-size cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int allowed = CPU_COUNT(&set);
  // Allowed 4 of 16 online CPUs gives 4, and 16 of 16 gives nothing. If sysconf fails with -1 the
  // comparison holds as well, so the runtime's own sizes are kept.
  if (allowed < 1 || allowed >= sysconf(_SC_NPROCESSORS_ONLN)) return std::nullopt;
  return allowed;
}

std::string_view element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

ValueInfo describe(std::string name, const Ort::TypeInfo& info) {
  ValueInfo v;
  v.name = std::move(name);
  v.type = info.GetONNXType();
  // Only a tensor has an element type and shape to ask for. Other kinds keep the defaults of those
  // fields, so callers must test type before they rely on shape. A float tensor of shape 1, -1, 80
  // is rendered as tensor(float)[1,-1,80], where -1 is a dynamic dimension.
  if (v.type == ONNX_TYPE_TENSOR) {
    auto t = info.GetTensorTypeAndShapeInfo();
    v.element = t.GetElementType();
    v.shape = t.GetShape();
    std::vector<std::string> dims;
    for (auto d : v.shape) dims.push_back(std::to_string(d));
    v.rendered = fmt::format("tensor({})[{}]", element_name(v.element), fmt::join(dims, ","));
  } else {
    v.rendered = v.type == ONNX_TYPE_SEQUENCE ? "sequence" : v.type == ONNX_TYPE_MAP ? "map" : "other";
  }
  return v;
}

// Maps a C++ type to the runtime's element type. The last branch takes whatever is left as bool,
// so a new type needs its own branch here before make_tensor or tensor_view is instantiated for
// it.
template <typename T>
constexpr ONNXTensorElementDataType element_of() {
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  else return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
}

}  // namespace

std::string_view accelerator_name(Accelerator a) {
  switch (a) {
    case Accelerator::auto_: return "auto";
    case Accelerator::cpu: return "cpu";
    case Accelerator::cuda: return "cuda";
    case Accelerator::directml: return "directml";
    case Accelerator::rocm: return "rocm";
    case Accelerator::coreml: return "coreml";
    case Accelerator::webgpu: return "webgpu";
  }
  // Reached only if a holds a value that none of the cases names.
  return "auto";
}

void set_accelerator(Accelerator a) { g_accelerator.store(static_cast<std::uint8_t>(a), std::memory_order_relaxed); }
Accelerator accelerator() { return static_cast<Accelerator>(g_accelerator.load(std::memory_order_relaxed)); }

// Only picks a path and opens nothing, despite its name. The plain file is returned without
// testing that it exists, so a missing model shows up later, in the caller or in create_session.
// For stem "model" and int8 the choice is model.int8.onnx, then model.onnx.
std::filesystem::path load_session(const std::filesystem::path& dir, std::string_view stem, Quantization q) {
  auto plain = dir / fmt::format("{}.onnx", stem);
  if (q == Quantization::none) return plain;
  std::string_view word = q == Quantization::fp16 ? "fp16" : q == Quantization::int8 ? "int8" : "int4";
  auto quantised = dir / fmt::format("{}.{}.onnx", stem, word);
  std::error_code ec;
  if (std::filesystem::exists(quantised, ec)) {
    vorsaline::log::info(kTarget, "Loading {} model: {}", word, quantised.string());
    return quantised;
  }
  vorsaline::log::warn(kTarget, "{} model not found at {}, falling back to {}.onnx", word, quantised.string(), stem);
  return plain;
}

EngineResult<std::filesystem::path> resolve_model_file(const std::filesystem::path& dir, std::string_view a,
                                                       std::string_view b, std::string_view message_name) {
  // The order is the priority: both names in dir are tried before either name in its onnx
  // subdirectory, so b beside the other files wins over onnx/a.
  for (const auto& candidate : {dir / a, dir / b, dir / "onnx" / a, dir / "onnx" / b}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  // The error names message_name directly under dir, whichever candidates were tried.
  return std::unexpected(EngineError::model_not_found(dir / message_name));
}

namespace {

// ONNX Runtime's telemetry, on by default in this build, starts a thread with the first environment
// that keeps an event store under ~/.cache and uploads it over the network, and that thread outlives
// every environment: it still runs after main returns, while the exit handlers free what it reads.
// The runtime reads the switch when an environment is created; set before main, while no other
// thread can be reading the process environment.
const bool telemetry_off = setenv("ORT_DISABLE_TELEMETRY", "1", 0) == 0;

}  // namespace

// Created on first use and shared by the sessions made here. The static lives until the program
// exits, so it outlasts sessions with shorter lifetimes, and its initialisation is thread-safe by
// the language rules.
Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vorsaline");
  return env;
}

Session::Session(Ort::Session session, std::vector<ValueInfo> inputs, std::vector<ValueInfo> outputs)
    : session_(std::move(session)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

// Returns a pointer into inputs_, or null if the model has no such input. It must not be used
// after this Session is gone.
const ValueInfo* Session::input(std::string_view name) const {
  for (const auto& i : inputs_)
    if (i.name == name) return &i;
  return nullptr;
}

// Has three outcomes: an error text if the runtime throws, an empty optional if the key is absent,
// and otherwise the value. The string is copied because the runtime's allocation is released on
// return.
std::expected<std::optional<std::string>, std::string> Session::metadata(const std::string& key) const {
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto meta = session_.GetModelMetadata();
    auto value = meta.LookupCustomMetadataMapAllocated(key.c_str(), alloc);
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(value.get())};
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

EngineResult<RunOutputs> Session::run(std::span<const NamedValue> inputs) { return run(inputs, {}); }

// Binds inputs by name and requests all outputs. Tensors in into are written in place by the
// runtime and belong to the caller again afterwards, whether the run succeeds or fails; the other
// outputs are allocated by the runtime and returned.
EngineResult<RunOutputs> Session::run(std::span<const NamedValue> inputs, std::span<const OutputBuffer> into) {
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  // Only pointers are collected, so the caller's names and values must stay alive until the run
  // ends.
  for (const auto& in : inputs) {
    names.push_back(in.name);
    values.push_back(static_cast<const OrtValue*>(*in.value));
  }
  // Built per run: a moved Session moves its name strings, so pointers into them cannot be kept.
  std::vector<const char*> output_names;
  output_names.reserve(outputs_.size());
  for (const auto& o : outputs_) output_names.push_back(o.name.c_str());
  // An empty slot tells the runtime to allocate that output, while a filled one is used as the
  // destination.
  std::vector<Ort::Value> out(output_names.size());
  // The caller's tensors are lent to the run in their outputs' places and handed back after it.
  std::vector<std::pair<std::size_t, Ort::Value*>> lent;
  // A buffer whose name matches no output is ignored, and its tensor is left untouched.
  for (const auto& buffer : into)
    for (std::size_t i = 0; i < outputs_.size(); ++i)
      if (outputs_[i].name == buffer.name) {
        out[i] = std::move(*buffer.value);
        lent.emplace_back(i, buffer.value);
      }
  auto give_back = [&] {
    for (auto [i, value] : lent) *value = std::move(out[i]);
  };
  try {
    // Ort::Value wraps a single OrtValue pointer, so the pointer array can be read as an array of
    // them. Building real Ort::Value objects instead would take ownership of the caller's inputs
    // and release them.
    session_.Run(Ort::RunOptions{nullptr}, names.data(), reinterpret_cast<const Ort::Value*>(values.data()), values.size(),
                 output_names.data(), out.data(), out.size());
  } catch (const Ort::Exception& e) {
    // Needed on this path too, or the caller's tensors would be destroyed together with out.
    give_back();
    return std::unexpected(EngineError::inference(e.what()));
  }
  // Moving a lent tensor back empties its slot, so take reports that output as missing; the caller
  // reads it from its own buffer instead.
  give_back();
  // The names are copied so that the outputs do not depend on the Session staying alive.
  std::vector<std::string> out_names;
  for (const auto& o : outputs_) out_names.push_back(o.name);
  return RunOutputs(std::move(out_names), std::move(out));
}

EngineResult<Ort::Value> RunOutputs::take(std::string_view name) { return take(name, fmt::format("Missing output: {}", name)); }

EngineResult<Ort::Value> RunOutputs::take(std::string_view name, std::string_view missing_text) {
  // Taking moves the value out and leaves the slot empty, which the second test detects. A second
  // take of the same name therefore fails as if the output were missing.
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name && values_[i]) return std::move(values_[i]);
  return std::unexpected(EngineError::inference(std::string(missing_text)));
}

// Opens a model file and describes its inputs and outputs once, so that later lookups need no call
// into the runtime. An intra_threads of zero is treated like none given.
EngineResult<Session> create_session(const std::filesystem::path& path, std::optional<unsigned> intra_threads) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    // ONNX Runtime sizes both pools by the machine's cores, whatever CPUs the process may run on:
    // confined to fewer, its spinning workers would outnumber them. Unconfined, its sizes stay.
    const auto cpus = confined_cpus();
    // An explicit count wins even over the CPU confinement. Otherwise the pool shrinks to the
    // allowed CPUs, and if the process is not confined the runtime chooses.
    if (intra_threads && *intra_threads > 0) options.SetIntraOpNumThreads(static_cast<int>(*intra_threads));
    else if (cpus) options.SetIntraOpNumThreads(*cpus);
    if (cpus) options.SetInterOpNumThreads(*cpus);
    // Lets independent nodes of the graph run at the same time. The inter-op pool sized above is
    // used only in this mode.
    options.SetExecutionMode(ORT_PARALLEL);
    const Accelerator pref = accelerator();
    // The preference selects a warning and nothing else: no provider is added to the options, and
    // values other than these three pass silently.
    std::string_view unsupported = pref == Accelerator::cuda       ? "CUDA"
                                   : pref == Accelerator::directml ? "DirectML"
                                   : pref == Accelerator::rocm     ? "ROCm"
                                                                   : "";
    if (!unsupported.empty())
      vorsaline::log::warn(kTarget, "{} requested but this build has no {} support; using the CPU instead", unsupported,
                           unsupported);
    // The CPU provider is the only one this package registers, with its memory arena off.
    options.DisableCpuMemArena();

    std::error_code ec;
    // Checked first so that a missing file gets a plain message that names the path.
    if (!std::filesystem::exists(path, ec))
      return std::unexpected(EngineError::inference(fmt::format("File at `{}` does not exist", path.string())));

    Ort::Session session(environment(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<ValueInfo> inputs, outputs;
    for (size_t i = 0; i < session.GetInputCount(); ++i) {
      // describe takes its name as a std::string, so the text is copied before the runtime's
      // temporary allocation is freed at the end of the statement.
      inputs.push_back(describe(session.GetInputNameAllocated(i, alloc).get(), session.GetInputTypeInfo(i)));
      vorsaline::log::info(kTarget, "Model input: name={}, type={}", inputs.back().name, inputs.back().rendered);
    }
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
      outputs.push_back(describe(session.GetOutputNameAllocated(i, alloc).get(), session.GetOutputTypeInfo(i)));
      vorsaline::log::info(kTarget, "Model output: name={}, type={}", outputs.back().name, outputs.back().rendered);
    }
    return Session(std::move(session), std::move(inputs), std::move(outputs));
  } catch (const Ort::Exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
}

namespace {

// A decimal integer with an optional sign and nothing else, with the runtime's wording of failures.
template <typename T>
std::expected<T, std::string> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as an invalid digit and not as an overflow. White space is refused as well.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  // Accumulated towards the sign, so the most negative value needs no larger type.
  T value = 0;
  for (char c : digits) {
    const T d = static_cast<T>(c - '0');
    if (negative) {
      // Tests the step before taking it, since signed overflow is undefined. For int32 with value
      // -214748364, digit 8 gives the limit -214748364 and passes, reaching -2147483648; digit 9
      // gives the limit -214748363 and is refused.
      if (value < (std::numeric_limits<T>::min() + d) / 10)
        return std::unexpected(std::string("number too small to fit in target type"));
      value = static_cast<T>(value * 10 - d);
    } else {
      // The mirror image for positive numbers: with value 214748364, digit 7 still fits in int32
      // and digit 8 does not.
      if (value > (std::numeric_limits<T>::max() - d) / 10)
        return std::unexpected(std::string("number too large to fit in target type"));
      value = static_cast<T>(value * 10 + d);
    }
  }
  return value;
}

}  // namespace

std::expected<std::int32_t, std::string> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }

std::expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  // std::from_chars does not accept a leading plus, so it is stripped here. The test below then
  // refuses "+-1", which would otherwise be read as -1.
  const bool plus = text.front() == '+';
  std::string_view body = plus ? text.substr(1) : text;
  if (body.empty() || (plus && body.front() == '-')) return std::unexpected(std::string("invalid float literal"));
  float value = 0.f;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Insists that the whole text was used, so "1.5x" fails instead of giving 1.5.
  if (ptr != body.data() + body.size()) return std::unexpected(std::string("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Out of range rounds to infinity or zero, as a float literal does.
    double wide = 0.0;
    std::from_chars(body.data(), body.data() + body.size(), wide);
    return static_cast<float>(wide);
  }
  if (ec != std::errc{}) return std::unexpected(std::string("invalid float literal"));
  return value;
}

// An absent key returns the fallback, which may itself be empty, while a present but malformed
// value is an error. The value is not trimmed, so " 7" is refused.
EngineResult<std::optional<std::int32_t>> metadata_i32(const Session& s, const std::string& key,
                                                       std::optional<std::int32_t> fallback) {
  auto value = s.metadata(key);
  if (!value) return std::unexpected(EngineError::config(fmt::format("failed to read metadata '{}': {}", key, value.error())));
  if (!*value) return fallback;
  auto parsed = parse_i32(**value);
  if (!parsed) return std::unexpected(EngineError::config(fmt::format("failed to parse '{}': {}", key, parsed.error())));
  return std::optional<std::int32_t>{*parsed};
}

// Parses a comma-separated list and allows white space around the numbers: "1.5, -2" gives two
// values. An empty piece is an error, so neither an empty value nor a trailing comma is accepted.
// An absent key gives an empty optional.
EngineResult<std::optional<std::vector<float>>> metadata_f32_list(const Session& s, const std::string& key) {
  auto value = s.metadata(key);
  if (!value) return std::unexpected(EngineError::config(fmt::format("failed to read metadata '{}': {}", key, value.error())));
  if (!*value) return std::optional<std::vector<float>>{};
  std::vector<float> out;
  std::string_view rest = **value;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma the length is npos, and substr then takes everything that is left.
    auto parsed = parse_f32(vorsaline::trim_ascii_space(rest.substr(0, comma)));
    if (!parsed)
      return std::unexpected(EngineError::config(fmt::format("failed to parse floats in '{}': {}", key, parsed.error())));
    out.push_back(*parsed);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::optional<std::vector<float>>{std::move(out)};
}

// Allocates the tensor in the runtime's memory and copies data into it, so the caller's buffer may
// be reused or freed as soon as this returns.
template <typename T>
EngineResult<Ort::Value> make_tensor(std::span<const T> data, std::span<const std::int64_t> shape) {
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto value = Ort::Value::CreateTensor(alloc, shape.data(), shape.size(), element_of<T>());
    auto count = value.GetTensorTypeAndShapeInfo().GetElementCount();
    // Guards the memcpy below: shape [2, 3] needs exactly 6 values, and any other count is an
    // error.
    if (count != data.size())
      return std::unexpected(EngineError::inference(
          fmt::format("tensor of {} elements cannot hold {} values", count, data.size())));
    if (!data.empty()) std::memcpy(value.template GetTensorMutableData<T>(), data.data(), data.size() * sizeof(T));
    return value;
  } catch (const Ort::Exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
}

EngineResult<Ort::Value> zeros_tensor(std::span<const std::int64_t> shape) {
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto value = Ort::Value::CreateTensor(alloc, shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    const auto count = value.GetTensorTypeAndShapeInfo().GetElementCount();
    // Newly allocated tensor memory is not cleared by itself. All-zero bytes are 0.0 in the
    // runtime's float format.
    if (count > 0) std::memset(value.GetTensorMutableData<float>(), 0, count * sizeof(float));
    return value;
  } catch (const Ort::Exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
}

// Gives typed read access without copying. The span points into value's own buffer, so the view
// must not outlive value or be used after its data is replaced.
template <typename T>
EngineResult<TensorView<T>> tensor_view(const Ort::Value& value, std::string_view name) {
  try {
    if (!value.IsTensor()) return std::unexpected(EngineError::inference(fmt::format("Output {} is not a tensor", name)));
    auto info = value.GetTensorTypeAndShapeInfo();
    // GetTensorData reinterprets the buffer and converts nothing, so a wrong T has to be refused
    // here.
    if (info.GetElementType() != element_of<T>())
      return std::unexpected(EngineError::inference(
          fmt::format("Output {} holds {} elements, expected {}", name, element_name(info.GetElementType()),
                      element_name(element_of<T>()))));
    TensorView<T> view;
    view.shape = info.GetShape();
    view.data = std::span<const T>(value.template GetTensorData<T>(), info.GetElementCount());
    return view;
  } catch (const Ort::Exception& e) {
    return std::unexpected(EngineError::inference(e.what()));
  }
}

// The template bodies live in this source file, so other files can link only against the types
// listed here. A new element type needs a line here as well as a branch in element_of.
template EngineResult<Ort::Value> make_tensor<float>(std::span<const float>, std::span<const std::int64_t>);
template EngineResult<Ort::Value> make_tensor<std::int32_t>(std::span<const std::int32_t>, std::span<const std::int64_t>);
template EngineResult<Ort::Value> make_tensor<std::int64_t>(std::span<const std::int64_t>, std::span<const std::int64_t>);
template EngineResult<Ort::Value> make_tensor<bool>(std::span<const bool>, std::span<const std::int64_t>);
template EngineResult<TensorView<float>> tensor_view<float>(const Ort::Value&, std::string_view);
template EngineResult<TensorView<std::int32_t>> tensor_view<std::int32_t>(const Ort::Value&, std::string_view);
template EngineResult<TensorView<std::int64_t>> tensor_view<std::int64_t>(const Ort::Value&, std::string_view);

}  // namespace olvane::onnx::session
