#pragma once
// The find-and-replace list as a spreadsheet file: export writes comma-separated values, import
// reads what this program, a person or a spreadsheet application wrote (comma, semicolon or TAB,
// quoted fields, any line ends, an optional header) and appends the rows that are new.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/audio_toolkit/text/find_replace.h"
#include "src/base/json_util.h"
#include "src/base/result.h"

namespace vorsaline::replacements_file {

inline constexpr std::string_view kTarget = "keffa_app_lib::commands::replacements";

inline constexpr std::size_t kMaxImportBytes = 5'242'880;

struct ReplacementsImport {
  std::uint32_t added = 0;
  std::uint32_t already_here = 0;
  std::uint32_t skipped = 0;
  bool operator==(const ReplacementsImport&) const = default;
};

OrderedJson to_json(const ReplacementsImport& counts);

std::string csv_field(std::string_view field);
// The header line, then one line per replacement, CR LF line ends, no byte-order mark.
std::string export_text(const std::vector<text::WordReplacement>& replacements);

char detect_delimiter(std::string_view text);
std::vector<std::vector<std::string>> parse_csv(std::string_view text, char delimiter);

struct MergeResult {
  ReplacementsImport counts;
  std::vector<text::WordReplacement> new_rows;  // in file order, to append to the list
};

// Reads the bytes of an import file against the current list. Errors: "not_text".
Result<MergeResult> merge_import(std::string_view bytes, const std::vector<text::WordReplacement>& existing);

// Writes the list to path atomically; a symlink at path is replaced, never written through, and
// anything else that is not a regular file is refused. Answers the number of rows written.
Result<std::uint32_t> export_replacements(const std::filesystem::path& path,
                                          const std::vector<text::WordReplacement>& replacements);

// Reads path (a regular file of at most kMaxImportBytes, else "too_large") and appends the new
// rows to replacements; existing entries are never changed. The caller stores the list when
// added is above 0.
Result<ReplacementsImport> import_replacements(const std::filesystem::path& path,
                                               std::vector<text::WordReplacement>& replacements);

}  // namespace vorsaline::replacements_file
