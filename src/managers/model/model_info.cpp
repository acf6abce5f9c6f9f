#include "src/managers/model/model_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/base/record_codec.h"
#include "src/catalog/catalog.h"

namespace vorsaline::models {
namespace {

// IEEE 754 total order (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
std::int32_t total_order_key(float f) {
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

OrderedJson to_json(const ModelSource& source) {
  if (const auto* url = std::get_if<UrlSource>(&source)) {
    OrderedJson inner;
    inner["url"] = url->url;
    inner["sha256"] = url->sha256 ? OrderedJson(*url->sha256) : OrderedJson(nullptr);
    return OrderedJson{{"Url", inner}};
  }
  if (const auto* hf = std::get_if<HuggingFaceSource>(&source)) {
    OrderedJson inner;
    inner["repo_id"] = hf->repo_id;
    inner["revision"] = hf->revision;
    return OrderedJson{{"HuggingFace", inner}};
  }
  return OrderedJson("Local");
}

OrderedJson to_json(const ModelInfo& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  j["accuracy_score"] = codec::write_f32(m.accuracy_score);
  j["speed_score"] = codec::write_f32(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  return j;
}

ModelInfo catalog_model_info(const catalog::CatalogEntry& entry, const catalog::QuantFile* file, DownloadState state) {
  const catalog::QuantFile* def = entry.default_file();
  bool is_default = !file || entry.files.empty() || (def && def->filename == file->filename);
  const auto* hf = std::get_if<HuggingFaceSource>(&entry.source);
  ModelInfo m;
  m.id = file && hf ? hf->repo_id + "/" + file->filename : entry.id;
  m.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
  m.description = entry.description;
  m.filename = file ? file->filename : std::string();
  m.source = entry.source;
  m.size_mb = file ? file->size_bytes >> 20 : 0;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.partial_size = state.partial_size;
  m.engine_type = entry.engine_type;
  m.accuracy_score = entry.accuracy_score;
  m.speed_score = entry.speed_score;
  m.supports_translation = entry.translate;
  m.supports_streaming = entry.streaming;
  m.supports_language_detection = entry.lang_detect;
  m.is_recommended = entry.recommended && is_default;
  m.supported_languages = normalize_languages(entry.languages);
  m.supports_language_selection = m.supported_languages.size() > 1;
  return m;
}

std::vector<std::string> normalize_languages(std::vector<std::string> languages) {
  std::vector<std::string> out;
  out.reserve(languages.size());
  for (auto& code : languages) {
    if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

void sort_for_display(std::vector<ModelInfo>& rows) {
  struct Keyed {
    std::uint32_t rank;
    ModelInfo* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) keyed.push_back({catalog::recommended_rank(r.id), &r});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.row->is_recommended != b.row->is_recommended) return a.row->is_recommended;
    auto acc_a = total_order_key(a.row->accuracy_score), acc_b = total_order_key(b.row->accuracy_score);
    if (acc_a != acc_b) return acc_a > acc_b;
    auto sp_a = total_order_key(a.row->speed_score), sp_b = total_order_key(b.row->speed_score);
    if (sp_a != sp_b) return sp_a > sp_b;
    return a.row->name < b.row->name;
  });
  std::vector<ModelInfo> sorted;
  sorted.reserve(rows.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.row));
  rows = std::move(sorted);
}

}  // namespace vorsaline::models
