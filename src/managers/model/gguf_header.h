#pragma once
// Reads the few facts discovery needs from a GGUF file's key/value header without loading the model:
// a bounded walk over at most 16 MiB of header bytes that keeps seven keys and skips the rest. Any
// damaged, hostile or unsupported header answers none; nothing is logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::models {

struct GgufMetadata {
  std::optional<std::string> name;          // general.name
  std::optional<std::string> architecture;  // general.architecture
  std::optional<std::string> variant;       // stt.variant
  std::optional<std::vector<std::string>> languages;  // general.languages
  std::optional<bool> streaming;    // stt.capability.streaming
  std::optional<bool> translate;    // stt.capability.translate
  std::optional<bool> lang_detect;  // stt.capability.lang_detect
  bool unknown_architecture = true;
};

// True for the architectures the native engine knows (exact spelling).
bool is_known_architecture(std::string_view architecture);

// Only a regular file is read (a FIFO or device named like a model never blocks the scan).
std::optional<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path);

}  // namespace vorsaline::models
