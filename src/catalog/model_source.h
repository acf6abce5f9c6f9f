#pragma once
// Where a speech model comes from and which engine loads it: the two facts the catalog states for
// each entry and every model record carries.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorsaline::models {

// Where a model comes from: the routing key for downloading it and for finding it on disk.
struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;  // none skips the verification
};
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
};
struct LocalSource {};
using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

// Stenari covers every GGUF model of the native engine (it reads the architecture from the file);
// the other seven name the ONNX engine families.
enum class EngineType { Stenari, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

// The variant's own name, as the page and the settings know it.
inline std::string_view engine_type_name(EngineType type) {
  switch (type) {
    case EngineType::Stenari: return "Stenari";
    case EngineType::Parakeet: return "Parakeet";
    case EngineType::Moonshine: return "Moonshine";
    case EngineType::MoonshineStreaming: return "MoonshineStreaming";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::GigaAM: return "GigaAM";
    case EngineType::Canary: return "Canary";
    case EngineType::Cohere: return "Cohere";
  }
  return "Stenari";
}

}  // namespace vorsaline::models
