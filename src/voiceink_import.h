#pragma once
// VoiceInk's two files with custom words and replacements, as read from their parsed JSON: the
// dictionary export and the settings backup. Every record also reads from its positional (array)
// form; keys a record does not name are skipped; any other fault fails the whole reading. Also the
// counts an import of custom words and replacements answers.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"

namespace vorsaline::voiceink_import {

// The command boundary returns counts only, never dictionary contents.
struct DictionaryImportSummary {
  bool found = false;
  std::uint32_t replacements_added = 0;
  std::uint32_t replacements_skipped = 0;
  std::uint32_t vocabulary_added = 0;
  std::uint32_t vocabulary_skipped = 0;
  bool operator==(const DictionaryImportSummary&) const = default;
};

struct Term {
  std::string term;
};

struct Sources {
  std::vector<std::string> sources;
  std::string replacement;
};

struct Export {
  std::vector<Term> vocabulary;
  std::vector<Sources> replacements;
};

struct Word {
  std::string word;
};

struct Backup {
  std::vector<Word> vocabularyWords;
  // Keys in ascending byte order; each may hold several texts joined by commas.
  std::map<std::string, std::string> wordReplacements;
};

// The failure says which field was missing or of which kind it was; the import drops it.
Result<Export> read_export(Json value);
Result<Backup> read_backup(Json value);

}  // namespace vorsaline::voiceink_import
