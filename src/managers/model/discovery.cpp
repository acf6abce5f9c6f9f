/*
 * Turns model files found on disk into registry rows, working from file names, folder layouts and
 * GGUF headers. Both scans first collect what the registry already knows, then walk their folder
 * and add a row just where the id is still free, so existing rows stay untouched and the scan that
 * runs first keeps an id both would use. A file listed in the catalog gets its row from there;
 * another gets one built by row_from_header. Once a folder is open, a read error skips an item or
 * ends the listing, and the rows found so far stay.
 */
#include "src/managers/model/discovery.h"

#include <set>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/gguf_header.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/log_target.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

// Caps the walk in folder_size; a folder with more entries gets the size of the part that was
// visited.
constexpr std::size_t kMaxFolderEntries = 10000;

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

// The first entry, in catalog order, that lists a file of this name (of this repository when given).
std::pair<const catalog::CatalogEntry*, const catalog::QuantFile*> catalog_file(std::string_view file_name,
                                                                               const std::string* repo_id) {
  for (const auto& e : catalog::catalog_entries()) {
    // With a repository given, entries from other sources or repositories are passed over. Without
    // one the name alone decides, so the first of two entries listing the same file name wins.
    if (repo_id) {
      const auto* hf = std::get_if<HuggingFaceSource>(&e.source);
      if (!hf || hf->repo_id != *repo_id) continue;
    }
    for (const auto& f : e.files)
      if (f.filename == file_name) return {&e, &f};
  }
  // Both pointers are null together, so callers need to test just the first.
  return {nullptr, nullptr};
}

// The fields that custom and cache rows share: size, download state, languages and capabilities.
ModelInfo row_from_header(std::string id, std::string name, std::string filename, std::uint64_t size_bytes,
                          const std::optional<GgufMetadata>& meta) {
  // The caller still has to set the description and source, and is_custom where it applies.
  ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.filename = std::move(filename);
  // Whole units of 1,048,576 bytes, rounded down: a file of 1,572,864 bytes shows as 1, a smaller
  // one than a single unit as 0.
  m.size_mb = size_bytes >> 20;
  m.is_downloaded = true;
  m.engine_type = EngineType::Stenari;
  // Without a header, as for a .bin file, the languages and the capability flags keep the defaults
  // of ModelInfo.
  if (meta) {
    if (meta->languages) m.supported_languages = normalize_languages(*meta->languages);
    m.supports_streaming = meta->streaming.value_or(false);
    m.supports_translation = meta->translate.value_or(false);
    m.supports_language_detection = meta->lang_detect.value_or(false);
  }
  // Has to follow the language assignment above. One known language, or none, leaves nothing to
  // select.
  m.supports_language_selection = m.supported_languages.size() > 1;
  return m;
}

// A name that is absent or only white space gives none, so that callers can fall back to the file
// name with value_or.
std::optional<std::string> header_name(const std::optional<GgufMetadata>& meta) {
  if (!meta || !meta->name) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*meta->name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Any error, such as a missing folder, counts as "no such file". Symlinks are followed, so a link
// to a regular file passes.
bool has_file(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  return fs::is_regular_file(dir / name, ec);
}

// A weights file the engine opens in its int8 form or, missing that, at full precision.
bool has_weights(const fs::path& dir, std::string_view stem) {
  return has_file(dir, std::string(stem) + ".int8.onnx") || has_file(dir, std::string(stem) + ".onnx");
}

// With the flag set, each name is also looked for in an "onnx" subfolder, so the files of one
// model may be split between the two places.
bool has_any(const fs::path& dir, std::initializer_list<std::string_view> names, bool also_onnx_subfolder) {
  for (auto n : names)
    if (has_file(dir, n) || (also_onnx_subfolder && has_file(dir / "onnx", n))) return true;
  return false;
}

// Bytes of the regular files below the folder (symlinks not followed, bounded).
std::uint64_t folder_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Counts folders and links as well as files, since it bounds the work of the walk and not the
  // number of files added up.
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
    std::error_code fe;
    if (it->is_regular_file(fe) && !it->is_symlink(fe)) {
      auto n = it->file_size(fe);
      // A file whose size can't be read adds nothing, and the walk goes on; an error of the walk
      // itself ends it with the total so far.
      if (!fe) total += n;
    }
  }
  return total;
}

void discover_onnx_folder(const fs::directory_entry& entry, const std::string& name, const std::set<std::string>& known_dirs,
                          Registry& registry) {
  // Two checks because a registered folder can have an id that differs from its name: known_dirs
  // holds folder names, the registry is keyed by id.
  if (known_dirs.contains(name) || registry.contains(name)) return;
  auto engine = onnx_layout(entry.path());
  if (!engine) return;
  ModelInfo m;
  m.id = name;
  m.name = display_name_from_stem(name);
  m.description = "Not officially supported";
  m.filename = name;
  m.size_mb = folder_size(entry.path()) >> 20;
  m.is_downloaded = true;
  m.is_directory = true;
  m.engine_type = *engine;
  m.is_custom = true;
  log::info(kTarget, "Discovered custom {} model: {} ({}, {} MB)", engine_type_name(*engine), name, name, m.size_mb);
  registry.emplace(name, std::move(m));
}

}  // namespace

// The order of the tests decides when a folder fits several layouts, so the more specific file
// sets come before the plain "model" ones at the end. A new layout has to be placed with that in
// mind.
std::optional<EngineType> onnx_layout(const fs::path& dir) {
  if (has_file(dir, "frontend.ort") && has_file(dir, "encoder.ort") && has_file(dir, "adapter.ort") &&
      has_file(dir, "cross_kv.ort") && has_file(dir, "decoder_kv.ort") && has_file(dir, "streaming_config.json") &&
      has_file(dir, "tokenizer.bin"))
    return EngineType::MoonshineStreaming;
  // These three are shared by two engines, and the decoder's file name tells them apart. A folder
  // holding both decoders is taken as Canary.
  bool nemo = has_file(dir, "nemo128.onnx") && has_weights(dir, "encoder-model") && has_file(dir, "vocab.txt");
  if (nemo && has_weights(dir, "decoder-model")) return EngineType::Canary;
  if (nemo && has_weights(dir, "decoder_joint-model")) return EngineType::Parakeet;
  if (has_file(dir, "encoder_model.onnx") && has_file(dir, "decoder_model_merged.onnx") && has_file(dir, "tokenizer.json"))
    return EngineType::Moonshine;
  if (has_any(dir, {"cohere-encoder.int8.onnx", "encoder_model.int8.onnx", "cohere-encoder.int4.onnx"}, true) &&
      has_any(dir, {"cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx", "cohere-decoder.int4.onnx"}, true) &&
      has_any(dir, {"tokens.txt", "vocabulary.txt"}, true))
    return EngineType::Cohere;
  // The same weights name serves both engines here, so the vocabulary file decides; with
  // tokens.txt and vocab.txt both present the result is SenseVoice.
  if (has_weights(dir, "model") && has_file(dir, "tokens.txt")) return EngineType::SenseVoice;
  if (has_weights(dir, "model") && has_file(dir, "vocab.txt")) return EngineType::GigaAM;
  return std::nullopt;
}

std::string display_name_from_stem(std::string_view stem) {
  std::string spaced(stem);
  // Replacing single bytes is sound in UTF-8, where these two ASCII characters never occur inside
  // a longer sequence.
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(spaced);
  std::string out;
  // Indexes are UTF-16 units, and moveIndex32 steps by whole code points so that a surrogate pair
  // is not split. Runs of separators collapse: "a--b" gives "A B", and "--" gives an empty string.
  int32_t i = 0, n = text.length();
  while (i < n) {
    while (i < n && u_isUWhiteSpace(text.char32At(i))) i = text.moveIndex32(i, 1);
    if (i >= n) break;
    int32_t start = i;
    while (i < n && !u_isUWhiteSpace(text.char32At(i))) i = text.moveIndex32(i, 1);
    int32_t second = text.moveIndex32(start, 1);
    icu::UnicodeString first(text, start, second - start);
    // The root locale keeps the result independent of the user's language; under Turkish rules "i"
    // would become a dotted capital. The rest of the word is left as it is.
    first.toUpper(icu::Locale::getRoot());
    icu::UnicodeString word = first;
    word.append(text, second, i - second);
    if (!out.empty()) out += ' ';
    word.toUTF8String(out);
  }
  return out;
}

Status discover_models_dir(const fs::path& models_dir, Registry& registry) {
  std::error_code ec;
  // A folder that does not exist yet is an empty result, not an error.
  if (!fs::exists(models_dir, ec)) return {};
  std::set<std::string> known_files, known_dirs;
  for (const auto& [id, row] : registry) {
    // File names are kept apart from folder names, and only rows of the engine that loads .bin and
    // .gguf files count as known files.
    if (row.engine_type == EngineType::Stenari && !row.is_directory) known_files.insert(row.filename);
    if (row.is_directory) known_dirs.insert(row.filename);
  }
  fs::directory_iterator it(models_dir, ec);
  if (ec) return fail(ec.message());
  // The step to the next entry is at the end of the body, so a "continue" added in between would
  // repeat the same entry forever.
  for (fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code fe;
    bool regular = entry.is_regular_file(fe);
    bool directory = !regular && entry.is_directory(fe);
    // A dangling symlink or an entry that has just vanished is neither file nor folder and passes
    // without a warning.
    if (fe && fe != std::errc::no_such_file_or_directory) log::warn(kTarget, "Failed to read directory entry: {}", fe.message());
    bool usable_name = is_valid_utf8(name) && !name.starts_with(".");
    if (usable_name && directory && !ends_with(name, ".extracting")) discover_onnx_folder(entry, name, known_dirs, registry);
    if (usable_name && regular && name.size() >= 4) {
      std::string stem;
      bool gguf = false;
      if (ends_with(name, ".bin")) stem = name.substr(0, name.size() - 4);
      else if (ends_with(name, ".gguf")) stem = name.substr(0, name.size() - 5), gguf = true;
      // The stem becomes the id of a custom row: "tiny.gguf" gives "tiny". A "tiny.bin" beside it
      // has the same id, and whichever the listing yields first keeps it.
      if ((gguf || ends_with(name, ".bin")) && !known_files.contains(name)) {
        auto [entry_of, file] = catalog_file(name, nullptr);
        if (entry_of) {
          ModelInfo row = catalog_model_info(*entry_of, file, {true, false, 0});
          if (!registry.contains(row.id)) {
            log::info(kTarget, "Discovered catalog quant in models dir: {} ({})", row.id, name);
            registry.emplace(row.id, std::move(row));
          }
        } else if (!registry.contains(stem)) {
          std::error_code se;
          std::uint64_t size = entry.file_size(se);
          if (se) {
            log::warn(kTarget, "Failed to get metadata for {}: {}", name, se.message());
            // An unreadable size still gives a row, shown with size 0.
            size = 0;
          }
          // An unreadable header does not drop the file here, unlike in the cache scan; the row
          // then takes its name from the stem.
          auto meta = gguf ? read_gguf_metadata(entry.path()) : std::nullopt;
          ModelInfo row = row_from_header(stem, header_name(meta).value_or(display_name_from_stem(stem)), name, size, meta);
          row.description = "Not officially supported";
          row.source = LocalSource{};
          row.is_custom = true;
          log::info(kTarget, "Discovered custom stenari model: {} ({}, {} MB, streaming={})", stem, name, row.size_mb,
                    row.supports_streaming);
          registry.emplace(stem, std::move(row));
        }
      }
    }
    it.increment(ec);
    if (ec) {
      log::warn(kTarget, "Failed to read directory entry: {}", ec.message());
      break;
    }
  }
  return {};
}

void discover_hf_cache(const std::optional<fs::path>& cache_root, Registry& registry) {
  if (!cache_root) return;
  const fs::path& root = *cache_root;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  // Pairs of repository and file name, which catch a file already registered under an id other
  // than "repository/file".
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& [id, row] : registry)
    if (const auto* hf = row.hugging_face()) known.emplace(hf->repo_id, row.filename);
  fs::directory_iterator repos(root, ec);
  if (ec) return;
  for (fs::directory_iterator end; repos != end; repos.increment(ec)) {
    if (ec) return;
    std::string folder = lossy_utf8(repos->path().filename().string());
    if (folder.size() < 8 || !folder.starts_with("models--")) continue;
    std::string repo_id;
    // Undoes the cache's folder naming from just after the 8 characters of "models--":
    // "models--org--tiny" gives "org/tiny".
    for (std::size_t i = 8; i < folder.size(); ++i) {
      if (folder.compare(i, 2, "--") == 0) repo_id += '/', ++i;
      else repo_id += folder[i];
    }
    auto repo = hf_repo_dir(root, repo_id);
    // The decoded id must map back to this very folder; one that does not is skipped, since later
    // lookups by id would miss it.
    if (!repo || *repo != repos->path()) continue;
    std::string ref;
    std::error_code re;
    // One ref per repository is scanned: "main" if present, otherwise the first regular file
    // listed in refs. The choice is stored in the row's source.
    if (fs::is_regular_file(*repo / "refs" / "main", re)) {
      ref = "main";
    } else {
      fs::directory_iterator refs(*repo / "refs", re);
      if (re) continue;
      for (fs::directory_iterator rend; refs != rend; refs.increment(re)) {
        if (re) break;
        std::error_code fe;
        std::string n = refs->path().filename().string();
        if (refs->is_regular_file(fe) && is_valid_utf8(n)) {
          ref = n;
          break;
        }
      }
      if (ref.empty()) continue;
    }
    auto commit = hf_read_ref(*repo, ref);
    if (!commit) continue;
    fs::path snapshot = *repo / "snapshots" / *commit;
    // The commit is text read from a file, so the path built from it is checked before it is
    // listed.
    if (!is_within(*repo, snapshot)) continue;
    std::error_code se;
    fs::directory_iterator files(snapshot, se);
    if (se) continue;
    for (fs::directory_iterator fend; files != fend; files.increment(se)) {
      if (se) break;
      std::string name = lossy_utf8(files->path().filename().string());
      if (name.size() < 5 || !ends_with(name, ".gguf")) continue;
      if (known.contains({repo_id, name})) continue;
      std::string id = repo_id + "/" + name;
      if (registry.contains(id)) continue;
      auto [entry_of, file] = catalog_file(name, &repo_id);
      if (entry_of) {
        ModelInfo row = catalog_model_info(*entry_of, file, {true, false, 0});
        log::info(kTarget, "Discovered catalog quant in HF cache: {} ({})", row.id, repo_id);
        std::string key = row.id;
        registry.emplace(std::move(key), std::move(row));
        continue;
      }
      // A snapshot entry is read only when it resolves inside the repository (its blob).
      if (!is_within(*repo, files->path())) continue;
      auto meta = read_gguf_metadata(files->path());
      // Being in the cache says nothing about a file's use here, so it needs a readable header
      // with a known architecture.
      if (!meta || meta->unknown_architecture) continue;
      std::error_code size_error;
      std::uint64_t size = fs::file_size(files->path(), size_error);
      if (size_error) size = 0;
      // Strips a repeated suffix too: "tiny.gguf.gguf" gives "tiny". This stem is shown unchanged
      // when the header has no name, without display_name_from_stem.
      std::string stem = name;
      while (ends_with(stem, ".gguf")) stem.resize(stem.size() - 5);
      ModelInfo row = row_from_header(id, header_name(meta).value_or(stem), name, size, meta);
      row.description = "From Hugging Face cache: " + repo_id;
      row.source = HuggingFaceSource{repo_id, ref};
      log::info(kTarget, "Discovered HF cache model: {} ({})", id, repo_id);
      registry.emplace(id, std::move(row));
    }
  }
}

}  // namespace vorsaline::models
