#pragma once
// The record through which the program sees one speech model, where it comes from and which engine
// loads it, with the rules that make a catalog file into a record and normalise language lists.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/record_codec.h"
#include "src/catalog/model_source.h"

namespace vorsaline::catalog {
struct CatalogEntry;
struct QuantFile;
}  // namespace vorsaline::catalog

namespace vorsaline::models {

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source = LocalSource{};
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::Stenari;
  float accuracy_score = 0.0f;
  float speed_score = 0.0f;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;

  const HuggingFaceSource* hugging_face() const { return std::get_if<HuggingFaceSource>(&source); }
};

// Written, never read back: every field in declared order, floats in their shortest form and a
// non-finite one as null.
const codec::RecordTable<ModelInfo>& record_table(std::type_identity<ModelInfo>);
OrderedJson to_json(const ModelInfo& info);

struct DownloadState {
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
};

// The row for one file of a catalog entry (none: the entry's default row).
ModelInfo catalog_model_info(const catalog::CatalogEntry& entry, const catalog::QuantFile* file, DownloadState state);

// "zh-Hans" and "zh-Hant" become "zh"; repeated codes are dropped; everything else is kept as is.
std::vector<std::string> normalize_languages(std::vector<std::string> languages);

// Display order: recommended rank, recommended first, accuracy and speed descending, name.
void sort_for_display(std::vector<ModelInfo>& rows);

}  // namespace vorsaline::models
