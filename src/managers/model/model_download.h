#pragma once
// The download of a model whose source is a URL: fetched with resume into "{file}.partial" in the
// models folder, verified, then moved into place or, for a directory model, unpacked into
// "{file}.extracting", which becomes the model folder.
#include <filesystem>
#include <string_view>

#include "src/base/result.h"
#include "src/managers/model/model_info.h"
#include "src/managers/model/model_manager.h"

namespace vorsaline::models {

// Success also when the model is already in place (nothing downloaded) or the download was
// cancelled (the partial file stays for a later resume).
Status download_url_model(ModelManager& manager, const ModelInfo& info);

// Unpacks the archive at partial_path for the model id into model_path through the extraction
// folder, with the extraction events.
Status extract_directory_model(ModelManager& manager, std::string_view id, const std::filesystem::path& partial_path,
                               const std::filesystem::path& extraction_path, const std::filesystem::path& model_path);

}  // namespace vorsaline::models
