/*
 * Turns the catalog JSON built into the program into model entries and answers lookups on them.
 * parse_catalog checks the text object by object and returns the first schema failure as an error
 * text; build_entries then flattens each model into an entry with an id, a source and scaled
 * scores. The parsed catalog, the entries and the rank table are function-local statics, each
 * built on first use from the one before it and only read afterwards.
 */
#include "src/catalog/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "src/base/json_util.h"

namespace vorsaline::catalog {
namespace {

// The included text is the initializer itself, so the catalog is compiled in and not read from
// disk at run time.
constexpr std::string_view kEmbedded =
#include "catalog/catalog_json.inc"
    ;

// Carries a failure from any depth of nested readers straight to parse_catalog, which turns it
// into a failed Result.
struct SchemaError {
  std::string message;
};

// Reads one object of the schema; `where` names it in errors ("models[2].files[0]").
class ObjectReader {
 public:
  // Keeps a pointer to value, not a copy, so the parsed JSON must outlive the reader.
  ObjectReader(const Json& value, std::string where) : where_(std::move(where)) {
    if (!value.is_object()) fail_at(fmt::format("invalid type: {}, expected a map", value.type_name()));
    object_ = &value;
  }
  const Json* optional(std::string_view key) const {
    auto it = object_->find(std::string(key));
    // An explicit null counts as absent here, whereas required() hands it on and the type check of
    // its caller refuses it.
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json& required(std::string_view key) const {
    auto it = object_->find(std::string(key));
    if (it == object_->end()) fail_at(fmt::format("missing field `{}`", key));
    return *it;
  }
  std::string string(std::string_view key) const { return as_string(required(key), key); }
  std::optional<std::string> opt_string(std::string_view key) const {
    const Json* v = optional(key);
    return v ? std::optional(as_string(*v, key)) : std::nullopt;
  }
  bool boolean(std::string_view key) const { return as_bool(required(key), key); }
  bool opt_bool(std::string_view key, bool fallback) const {
    const Json* v = optional(key);
    return v ? as_bool(*v, key) : fallback;
  }
  std::optional<float> opt_float(std::string_view key) const {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) type_error(*v, key, "f32");
    return static_cast<float>(v->get<double>());
  }
  // The JSON library stores non-negative integers as unsigned, so the second branch catches
  // negative ones, and a fraction or a string ends in type_error. Callers pass the limit of their
  // target type, which makes a later narrowing cast lossless: 4294967296 for a u32 is refused
  // instead of wrapping to 0.
  std::uint64_t unsigned_int(const Json& v, std::string_view key, std::uint64_t max, std::string_view type) const {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
      fail_at(fmt::format("invalid value: integer `{}` for `{}`, expected {}", n, key, type));
    }
    if (v.is_number_integer())
      fail_at(fmt::format("invalid value: integer `{}` for `{}`, expected {}", v.get<std::int64_t>(), key, type));
    type_error(v, key, type);
  }
  std::vector<std::string> strings(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_array()) type_error(v, key, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : v) out.push_back(as_string(item, key));
    return out;
  }
  const Json& array(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_array()) type_error(v, key, "a sequence");
    return v;
  }
  const std::string& where() const { return where_; }

 private:
  std::string as_string(const Json& v, std::string_view key) const {
    if (!v.is_string()) type_error(v, key, "a string");
    return v.get<std::string>();
  }
  bool as_bool(const Json& v, std::string_view key) const {
    if (!v.is_boolean()) type_error(v, key, "a boolean");
    return v.get<bool>();
  }
  [[noreturn]] void type_error(const Json& v, std::string_view key, std::string_view expected) const {
    fail_at(fmt::format("invalid type: {} for `{}`, expected {}", v.type_name(), key, expected));
  }
  [[noreturn]] void fail_at(std::string message) const {
    // A file entry without its quant reads "models[2].files[0]: missing field `quant`"; the
    // top-level object has an empty path and gets no prefix.
    throw SchemaError{where_.empty() ? message : fmt::format("{}: {}", where_, message)};
  }
  const Json* object_ = nullptr;
  std::string where_;
};

QuantFile read_file_entry(const Json& v, std::string where) {
  ObjectReader r(v, std::move(where));
  QuantFile f;
  f.filename = r.string("filename");
  f.quant = r.string("quant");
  f.size_bytes = r.unsigned_int(r.required("size_bytes"), "size_bytes", std::numeric_limits<std::uint64_t>::max(), "u64");
  f.sha256 = r.opt_string("sha256");
  return f;
}

CatalogModel read_model(const Json& v, std::string where) {
  // The path is copied, not moved, because the paths of the capabilities and the files are built
  // from it below.
  ObjectReader r(v, where);
  CatalogModel m;
  m.id = r.string("id");
  m.revision = r.opt_string("revision");
  m.name = r.string("name");
  m.architecture = r.opt_string("architecture");
  m.description = r.string("description");
  m.languages = r.strings("languages");
  ObjectReader caps(r.required("capabilities"), where + ".capabilities");
  // The values are matched by position, so their order must follow the order of the struct's
  // members; all three are booleans, and a swap would still compile.
  m.capabilities = {caps.boolean("streaming"), caps.boolean("translate"), caps.boolean("lang_detect")};
  m.speed_score = r.opt_float("speed_score");
  m.accuracy_score = r.opt_float("accuracy_score");
  const Json& files = r.array("files");
  for (std::size_t i = 0; i < files.size(); ++i) m.files.push_back(read_file_entry(files[i], fmt::format("{}.files[{}]", where, i)));
  m.default_quant = r.opt_string("default_quant");
  m.recommended = r.opt_bool("recommended", false);
  if (const Json* rank = r.optional("recommended_rank"))
    m.recommended_rank = static_cast<std::uint32_t>(
        r.unsigned_int(*rank, "recommended_rank", std::numeric_limits<std::uint32_t>::max(), "u32"));
  return m;
}

// Parses JSON and refuses a key given twice in one object, which the reader would otherwise let the
// last one win silently.
Result<Json> parse_without_duplicates(std::string_view text) {
  // Holds one set of keys for each object still open, the innermost at the back, so equal names
  // clash only within the same object: {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key:
        // Only the first duplicate is kept for the message. Parsing goes on to the end, so a
        // syntax error further on is reported in its place.
        if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // False would make the parser discard the value.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check);
    if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
    return value;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Falls back to the first file when default_quant is unset or matches no file, so null means that
// the entry has no files. With quants A and B, a default of B gives the second file and a default
// of C the first. The pointer leads into files and is valid only while that vector is unchanged.
const QuantFile* CatalogEntry::default_file() const {
  if (files.empty()) return nullptr;
  if (default_quant)
    for (const auto& f : files)
      if (f.quant == *default_quant) return &f;
  return &files.front();
}

Result<Catalog> parse_catalog(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return fail(value.error());
  try {
    ObjectReader top(*value, "");
    Catalog catalog;
    // strings() insists on the key, so it is asked for only when mirrors is present and not null;
    // otherwise the list stays empty. The models array is required but may be empty.
    if (top.optional("mirrors")) catalog.mirrors = top.strings("mirrors");
    const Json& list = top.array("models");
    for (std::size_t i = 0; i < list.size(); ++i) catalog.models.push_back(read_model(list[i], fmt::format("models[{}]", i)));
    return catalog;
  } catch (const SchemaError& e) {
    return fail(e.message);
  }
}

std::vector<CatalogEntry> build_entries(const Catalog& catalog) {
  std::vector<CatalogEntry> entries;
  entries.reserve(catalog.models.size());
  for (const auto& m : catalog.models) {
    CatalogEntry e;
    e.source = models::HuggingFaceSource{m.id, m.revision.value_or("main")};
    e.name = m.name;
    e.description = m.description;
    e.architecture = m.architecture;
    e.languages = m.languages;
    e.streaming = m.capabilities.streaming;
    e.translate = m.capabilities.translate;
    e.lang_detect = m.capabilities.lang_detect;
    // Scores are divided by 100, so 85 becomes 0.85. A missing score becomes 0 and can no longer
    // be told from a real 0.
    e.speed_score = m.speed_score ? *m.speed_score / 100.0f : 0.0f;
    e.accuracy_score = m.accuracy_score ? *m.accuracy_score / 100.0f : 0.0f;
    e.files = m.files;
    e.default_quant = m.default_quant;
    e.recommended_rank = m.recommended_rank;
    e.recommended = m.recommended;
    // default_file reads files and default_quant, so both must be filled in before this call; the
    // pointer is used up before the entry is moved into the vector.
    const QuantFile* def = e.default_file();
    // Repository "org/model" with default file "m.bin" gives "org/model/m.bin"; without files the
    // id ends in the slash.
    e.id = m.id + "/" + (def ? def->filename : std::string());
    entries.push_back(std::move(e));
  }
  return entries;
}

const Catalog& load_catalog() {
  static const Catalog catalog = [] {
    auto parsed = parse_catalog(kEmbedded);
    if (!parsed) {
      // The text states the condition that should have held, followed by the actual error. The
      // catalog is part of the program, so a failure here cannot be mended at run time and ends
      // the process.
      std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalog;
}

const std::vector<CatalogEntry>& catalog_entries() {
  static const std::vector<CatalogEntry> entries = build_entries(load_catalog());
  return entries;
}

std::uint32_t recommended_rank(std::string_view model_id) {
  static const auto ranks = [] {
    std::unordered_map<std::string, std::uint32_t> m;
    // The keys are entry ids, which include the default file name, so a repository id alone or the
    // path of another quant gets kNotRanked.
    for (const auto& e : catalog_entries())
      if (e.recommended_rank) m[e.id] = *e.recommended_rank;
    return m;
  }();
  auto it = ranks.find(std::string(model_id));
  return it == ranks.end() ? kNotRanked : it->second;
}

// False covers three cases: the file is the default, the repository is not in the catalog, or the
// repository has no such file. Callers therefore cannot take false as proof that a file is the
// default one. If an entry of the repository lacks the file, the search goes on to later entries.
bool is_non_default_quant(std::string_view repo_id, std::string_view file_name) {
  for (const auto& e : catalog_entries()) {
    const auto* hf = std::get_if<models::HuggingFaceSource>(&e.source);
    if (!hf || hf->repo_id != repo_id) continue;
    for (const auto& f : e.files) {
      if (f.filename != file_name) continue;
      const QuantFile* def = e.default_file();
      return !def || def->filename != file_name;
    }
  }
  return false;
}

}  // namespace vorsaline::catalog
