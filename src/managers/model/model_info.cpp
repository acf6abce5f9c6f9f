/*
 * Turns catalog entries into model rows, puts the rows in display order and writes them as JSON.
 * catalog_model_info merges an entry, an optional file of it and the download state, using
 * normalize_languages before it decides whether a language choice is offered. to_json relies on
 * the field table, and sort_for_display reorders finished rows by moving them. The only shared
 * state is that table, built on first use.
 */
#include "src/managers/model/model_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/catalog/catalog.h"

namespace vorsaline::models {

using codec::field;
using codec::Presence;

namespace {

// IEEE 754 total order (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
std::int32_t total_order_key(float f) {
  // Copied with memcpy because reading a float through an integer pointer is undefined behaviour.
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // The shift gives 0 for a positive float and all ones for a negative one; after the unsigned
  // shift the mask is 0 or 0x7FFFFFFF. Flipping the lower bits of negatives makes larger
  // magnitudes sort lower. For example, -0 is 0x80000000 and becomes -1, just below the 0 of +0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

const codec::RecordTable<ModelInfo>& record_table(std::type_identity<ModelInfo>) {
  using M = ModelInfo;
  // A function-local static is initialised once, even with concurrent first calls, so the returned
  // reference stays valid. A new member of ModelInfo reaches the JSON only when it gets a row
  // here.
  static const codec::RecordTable<ModelInfo> t{
      "ModelInfo",
      "One speech model as the page and the managers see it.",
      [] { return ModelInfo{}; },
      {
          field<&M::id>("id", "", Presence::required),
          field<&M::name>("name", "", Presence::required),
          field<&M::description>("description", "", Presence::required),
          field<&M::filename>("filename", "", Presence::required),
          field<&M::source>("source", "", Presence::required),
          field<&M::size_mb>("size_mb", "Whole MiB.", Presence::required),
          field<&M::is_downloaded>("is_downloaded", "", Presence::required),
          field<&M::is_downloading>("is_downloading", "", Presence::required),
          field<&M::partial_size>("partial_size", "Bytes of an unfinished download.", Presence::required),
          field<&M::is_directory>("is_directory", "", Presence::required),
          field<&M::engine_type>("engine_type", "", Presence::required),
          field<&M::accuracy_score>("accuracy_score", "From 0 to 1.", Presence::required),
          field<&M::speed_score>("speed_score", "From 0 to 1.", Presence::required),
          field<&M::supports_translation>("supports_translation", "", Presence::required),
          field<&M::is_recommended>("is_recommended", "", Presence::required),
          field<&M::supported_languages>("supported_languages", "", Presence::required),
          field<&M::supports_language_selection>("supports_language_selection", "", Presence::required),
          field<&M::is_custom>("is_custom", "", Presence::required),
          field<&M::supports_streaming>("supports_streaming", "", Presence::required),
          field<&M::supports_language_detection>("supports_language_detection", "", Presence::required),
      }};
  return t;
}

OrderedJson to_json(const ModelInfo& m) { return codec::write_record(m); }

ModelInfo catalog_model_info(const catalog::CatalogEntry& entry, const catalog::QuantFile* file, DownloadState state) {
  const catalog::QuantFile* def = entry.default_file();
  // def may be null, and then a given file is not the default unless the entry lists no files.
  bool is_default = !file || entry.files.empty() || (def && def->filename == file->filename);
  const auto* hf = std::get_if<HuggingFaceSource>(&entry.source);
  ModelInfo m;
  // A file from the hub gets its own id, so repo a/b with file c.bin gives a/b/c.bin; other rows
  // keep the entry's id.
  m.id = file && hf ? hf->repo_id + "/" + file->filename : entry.id;
  // file is not null in the second branch, because a null file makes is_default true.
  m.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
  m.description = entry.description;
  m.filename = file ? file->filename : std::string();
  m.source = entry.source;
  // The shift rounds down to whole MiB: 1,572,864 bytes give 1, and anything under 1 MiB gives 0.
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
  // Only the default file carries the recommendation, so the other files of an entry are not
  // promoted with it.
  m.is_recommended = entry.recommended && is_default;
  m.supported_languages = normalize_languages(entry.languages);
  // Counted after normalising: a model listing just zh-Hans and zh-Hant ends with one code and
  // offers no choice.
  m.supports_language_selection = m.supported_languages.size() > 1;
  return m;
}

std::vector<std::string> normalize_languages(std::vector<std::string> languages) {
  std::vector<std::string> out;
  out.reserve(languages.size());
  for (auto& code : languages) {
    if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
    // The first occurrence keeps its place: en, zh-Hant, zh becomes en, zh. Moving from code is
    // fine because the list was passed by value.
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

void sort_for_display(std::vector<ModelInfo>& rows) {
  // Holds the rank so that it is looked up once per row, not in each comparison. The pointers
  // refer into rows, which must not be resized or reordered until the rows have been moved out.
  struct Keyed {
    std::uint32_t rank;
    ModelInfo* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) keyed.push_back({catalog::recommended_rank(r.id), &r});
  // Scores are compared through their integer keys because a NaN under plain float comparison
  // would break the strict ordering the sort requires. Rows equal in every key, name included,
  // keep their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.row->is_recommended != b.row->is_recommended) return a.row->is_recommended;
    auto acc_a = total_order_key(a.row->accuracy_score), acc_b = total_order_key(b.row->accuracy_score);
    if (acc_a != acc_b) return acc_a > acc_b;
    auto sp_a = total_order_key(a.row->speed_score), sp_b = total_order_key(b.row->speed_score);
    if (sp_a != sp_b) return sp_a > sp_b;
    return a.row->name < b.row->name;
  });
  // A separate vector is needed: moving within rows could overwrite a row that a later pointer
  // still refers to.
  std::vector<ModelInfo> sorted;
  sorted.reserve(rows.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.row));
  rows = std::move(sorted);
}

}  // namespace vorsaline::models
