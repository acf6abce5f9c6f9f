#pragma once
// Finding models already on disk: files and ONNX model folders in the models folder, and GGUF files
// in the shared model-hub cache. Both only add rows to the registry map they are given.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/managers/model/model_info.h"

namespace vorsaline::models {

using Registry = std::map<std::string, ModelInfo>;

// Adds rows for catalog quants, custom GGUF and legacy .bin files and ONNX model folders; fails
// only when the folder exists but cannot be listed.
Status discover_models_dir(const std::filesystem::path& models_dir, Registry& registry);

// Adds rows for GGUF files of the cache's snapshots that no row knows yet.
void discover_hf_cache(const std::optional<std::filesystem::path>& cache_root, Registry& registry);

// The engine family whose file layout the folder holds, or none.
std::optional<EngineType> onnx_layout(const std::filesystem::path& dir);

// "my-model_v2" gives "My Model V2".
std::string display_name_from_stem(std::string_view stem);

}  // namespace vorsaline::models
