#pragma once
// The catalog of downloadable speech models, compiled into the program as catalog.json. It is parsed
// once per process; the entries, one per catalog model, and the recommended-rank map are derived from
// it once too. All three are read-only after they are built and shared without locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/catalog/model_source.h"

namespace vorsaline::catalog {

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct QuantFile {
  std::string filename;
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // none: the download is not verified
};

struct CatalogModel {
  std::string id;  // repository id on the model hub
  std::optional<std::string> revision;
  std::string name;
  std::optional<std::string> architecture;
  std::string description;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;     // 0 to 100
  std::optional<float> accuracy_score;  // 0 to 100
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;
};

struct Catalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

struct CatalogEntry {
  models::ModelSource source;  // HuggingFace with the repository and its revision ("main" without one)
  std::string id;              // repository id, "/", the default file's name
  std::string name;
  std::string description;
  std::optional<std::string> architecture;
  std::vector<std::string> languages;
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
  float speed_score = 0.0f;     // 0 to 1
  float accuracy_score = 0.0f;  // 0 to 1
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  std::optional<std::uint32_t> recommended_rank;
  bool recommended = false;
  models::EngineType engine_type = models::EngineType::Stenari;

  // The first file whose quant is default_quant, else the first file; none without files.
  const QuantFile* default_file() const;
};

inline constexpr std::uint32_t kNotRanked = 4294967295u;

// Parses a catalog document; the error names the field that is missing, repeated or of the wrong
// type, or the JSON reader's error with its line and column.
Result<Catalog> parse_catalog(std::string_view text);
std::vector<CatalogEntry> build_entries(const Catalog& catalog);

// The compiled-in catalog; parsed at the first call (a document that does not parse ends the
// program: it is part of the program).
const Catalog& load_catalog();
const std::vector<CatalogEntry>& catalog_entries();

// The rank of the entry whose id is exactly model_id; kNotRanked when it has none.
std::uint32_t recommended_rank(std::string_view model_id);

// True when the first entry of this HuggingFace repository that lists file_name lists it as a file
// other than its default one.
bool is_non_default_quant(std::string_view repo_id, std::string_view file_name);

}  // namespace vorsaline::catalog
