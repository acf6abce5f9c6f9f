/*
 * Moves the find-and-replace list to and from a CSV file. Going out, the path is checked, the list
 * is rendered with quotes where needed, and the text is written atomically. Coming in, the bytes
 * are read under a size cap, checked as UTF-8, split by a delimiter guessed from the text, and
 * merged against the current list, with patterns compared trimmed and lower-cased. The caller's
 * list changes only after the whole merge has succeeded, so a failed import leaves it as it was.
 */
#include "src/audio_toolkit/text/replacements_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::replacements_file {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_header_name(std::string_view first) {
  std::string name = text::to_lower(trim_unicode_space(first));
  return name == "from" || name == "find" || name == "heard" || name == "pattern" || name == "original";
}

bool blank(std::string_view field) { return trim_unicode_space(field).empty(); }

// A symlink is fine (the rename replaces the link itself); a link to, or a path of, something that
// is not a regular file is not a place for a spreadsheet file.
Status check_export_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link whose target can't be reached passes, because the export replaces the link and
    // doesn't need the target.
    if (::stat(path.c_str(), &st) != 0) return {};
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  return {};
}

}  // namespace

OrderedJson to_json(const ReplacementsImport& counts) {
  OrderedJson out;
  out["added"] = counts.added;
  out["already_here"] = counts.already_here;
  out["skipped"] = counts.skipped;
  return out;
}

// Quotes a field only when it holds a quote, a line end or one of the three delimiters, and
// doubles inner quotes: say "hi" becomes "say ""hi""".
std::string csv_field(std::string_view field) {
  if (field.find_first_of("\t\n\r\",;") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string export_text(const std::vector<text::WordReplacement>& replacements) {
  std::string out = "heard,write instead\r\n";
  for (const auto& r : replacements) {
    out += csv_field(r.from);
    out += ',';
    out += csv_field(r.to);
    out += "\r\n";
  }
  return out;
}

// Takes the first TAB, comma or semicolon outside quotes, so "a,b";c gives a semicolon. Blank
// lines are passed over; a first line with text but no delimiter settles on a comma.
char detect_delimiter(std::string_view text) {
  bool quoted = false;
  bool content = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text::next_code_point(text, i);
    if (c == '"') {
      quoted = !quoted;
      content = true;
      continue;
    }
    if (quoted) continue;
    if (c == '\t' || c == ',' || c == ';') return static_cast<char>(c);
    if (c == '\n') {
      if (content) return ',';
      continue;
    }
    if (!text::is_white_space(c)) content = true;
  }
  return ',';
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
  };
  // A record goes in only if some field is not blank, and it then holds at least one field, which
  // merge_import relies on when it reads record[0].
  auto end_record = [&] {
    end_field();
    bool keep = false;
    for (const auto& f : record)
      if (!blank(f)) keep = true;
    if (keep) records.push_back(std::move(record));
    record.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      end_field();
    } else if (c == '\n') {
      end_record();
    } else if (c == '\r') {
      // CR LF counts as one line end, and a lone CR ends the record too.
      end_record();
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      field += c;
    }
  }
  // Picks up a last line that has no line end.
  if (!field.empty() || !record.empty()) end_record();
  return records;
}

Result<MergeResult> merge_import(std::string_view bytes, const std::vector<text::WordReplacement>& existing) {
  if (!text::is_valid_utf8(bytes)) return fail("not_text");
  std::unordered_set<std::string> patterns;
  for (const auto& r : existing) patterns.insert(text::to_lower(trim_unicode_space(r.from)));
  // Left in place, the mark would become part of the first cell, where the header test looks.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());

  auto records = parse_csv(bytes, detect_delimiter(bytes));
  MergeResult result;
  std::size_t first = (!records.empty() && is_header_name(records.front().front())) ? 1 : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    const auto& record = records[i];
    std::string from(trim_unicode_space(record[0]));
    std::string to = record.size() > 1 ? std::string(trim_unicode_space(record[1])) : std::string();
    // The comparison is exact, so a row that only changes case, such as github to GitHub, passes,
    // and so does one with an empty second cell.
    if (from.empty() || from == to) {
      ++result.counts.skipped;
      continue;
    }
    // The set also takes in rows from this file: after Foo,a a later foo,b counts as already here
    // and the first one stands.
    if (!patterns.insert(text::to_lower(from)).second) {
      ++result.counts.already_here;
      continue;
    }
    result.new_rows.push_back({std::move(from), std::move(to)});
    ++result.counts.added;
  }
  return result;
}

Result<std::uint32_t> export_replacements(const std::filesystem::path& path,
                                          const std::vector<text::WordReplacement>& replacements) {
  if (auto ok = check_export_path(path); !ok) return fail(ok.error());
  if (auto ok = write_file_atomic(path, export_text(replacements), 0644); !ok) return fail(ok.error());
  auto count = static_cast<std::uint32_t>(replacements.size());
  log::info(kTarget, "replacements export: {} rules", count);
  return count;
}

Result<ReplacementsImport> import_replacements(const std::filesystem::path& path,
                                               std::vector<text::WordReplacement>& replacements) {
  // Opening a FIFO waits for a writer, so anything that is not a regular file is refused before
  // the open; the read checks the descriptor again and enforces the cap by reading.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(fmt::format("{} is not a regular file", path.string()));
  auto bytes = read_file(path, kMaxImportBytes);
  if (!bytes) {
    // The read is what enforces the cap; this only picks the answer the page knows.
    std::error_code ec;
    // file_size answers the largest value on failure, which would pass the cap test, so ec is
    // looked at last.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > kMaxImportBytes && !ec)
      return fail("too_large");
    return fail(bytes.error());
  }
  auto merged = merge_import(*bytes, replacements);
  if (!merged) return fail(merged.error());
  for (auto& row : merged->new_rows) replacements.push_back(std::move(row));
  const auto& c = merged->counts;
  log::info(kTarget, "replacements import: {} added, {} already here, {} skipped", c.added, c.already_here, c.skipped);
  return c;
}

}  // namespace vorsaline::replacements_file
