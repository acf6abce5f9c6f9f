/*
 * Turns two JSON layouts into typed records, Export and Backup. Each reader has fields_of check
 * the record's shape and move its fields out, then passes them to text_of, list_of or
 * read_text_map. The first error ends the whole read and travels up unchanged, so a caller gets a
 * complete result or none.
 */
#include "src/voiceink_import.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace vorsaline::voiceink_import {
namespace {

// A record's fields in declared order, moved out of the value: from an object by key (other keys
// skipped, every field required), or from an array of exactly as many elements.
template <std::size_t N>
Result<std::array<Json, N>> fields_of(Json& value, std::string_view record, const std::array<std::string_view, N>& keys) {
  std::array<Json, N> out;
  if (value.is_object()) {
    // Tracks presence apart from the value, so a field given as null counts as present and is
    // turned down later by its type check.
    std::array<bool, N> given{};
    for (auto& [key, member] : value.get_ref<Json::object_t&>())
      for (std::size_t i = 0; i < N; ++i)
        if (key == keys[i]) {
          out[i] = std::move(member);
          given[i] = true;
        }
    // Goes in declared order, so with several fields missing the error names the first one
    // declared.
    for (std::size_t i = 0; i < N; ++i)
      if (!given[i]) return fail(fmt::format("{} lacks `{}`", record, keys[i]));
    return out;
  }
  if (value.is_array()) {
    // Position stands in for the key, so the length must match exactly: a two-field record rejects
    // arrays of one or three elements.
    if (value.size() != N) return fail(fmt::format("{} as an array holds {} elements, not {}", record, value.size(), N));
    for (std::size_t i = 0; i < N; ++i) out[i] = std::move(value[i]);
    return out;
  }
  return fail(fmt::format("{} is neither an object nor an array", record));
}

Result<std::string> text_of(Json& value, std::string_view field) {
  if (!value.is_string()) return fail(fmt::format("`{}` is not a string", field));
  // Takes the string out of the JSON value instead of copying it, so each value can be read only
  // once.
  return std::move(value.get_ref<std::string&>());
}

template <typename T, typename Reader>
Result<std::vector<T>> list_of(Json& value, std::string_view field, Reader read) {
  if (!value.is_array()) return fail(fmt::format("`{}` is not an array", field));
  std::vector<T> out;
  out.reserve(value.size());
  for (Json& element : value) {
    auto item = read(element);
    // One bad element fails the whole list; nothing is skipped.
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Accepts both {"term": "x"} and ["x"].
Result<Term> read_term(Json& value) {
  auto f = fields_of<1>(value, "Term", {"term"});
  if (!f) return fail(f.error());
  auto term = text_of((*f)[0], "term");
  if (!term) return fail(term.error());
  return Term{std::move(*term)};
}

Result<Word> read_word(Json& value) {
  auto f = fields_of<1>(value, "Word", {"word"});
  if (!f) return fail(f.error());
  auto word = text_of((*f)[0], "word");
  if (!word) return fail(word.error());
  return Word{std::move(*word)};
}

// As an array this reads [["a", "b"], "c"]: first the list of sources, then their replacement.
Result<Sources> read_sources(Json& value) {
  auto f = fields_of<2>(value, "Sources", {"sources", "replacement"});
  if (!f) return fail(f.error());
  auto sources = list_of<std::string>((*f)[0], "sources", [](Json& v) { return text_of(v, "sources"); });
  if (!sources) return fail(sources.error());
  auto replacement = text_of((*f)[1], "replacement");
  if (!replacement) return fail(replacement.error());
  return Sources{std::move(*sources), std::move(*replacement)};
}

Result<std::map<std::string, std::string>> read_text_map(Json& value, std::string_view field) {
  if (!value.is_object()) return fail(fmt::format("`{}` is not an object", field));
  std::map<std::string, std::string> out;
  for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
    // The error names the map's field, not the key whose value was wrong. Keys are const inside
    // the object, so they are copied while the texts are moved.
    auto text = text_of(member, field);
    if (!text) return fail(text.error());
    out.emplace(key, std::move(*text));
  }
  return out;
}

}  // namespace

// Takes the value by value because reading empties it; a caller who still needs the JSON passes a
// copy.
Result<Export> read_export(Json value) {
  auto f = fields_of<2>(value, "Export", {"vocabulary", "replacements"});
  if (!f) return fail(f.error());
  auto vocabulary = list_of<Term>((*f)[0], "vocabulary", read_term);
  if (!vocabulary) return fail(vocabulary.error());
  auto replacements = list_of<Sources>((*f)[1], "replacements", read_sources);
  if (!replacements) return fail(replacements.error());
  return Export{std::move(*vocabulary), std::move(*replacements)};
}

// Unlike Export, the replacements here are one object that maps each key to its text, so they go
// through read_text_map and come out sorted by key.
Result<Backup> read_backup(Json value) {
  auto f = fields_of<2>(value, "Backup", {"vocabularyWords", "wordReplacements"});
  if (!f) return fail(f.error());
  auto words = list_of<Word>((*f)[0], "vocabularyWords", read_word);
  if (!words) return fail(words.error());
  auto replacements = read_text_map((*f)[1], "wordReplacements");
  if (!replacements) return fail(replacements.error());
  return Backup{std::move(*words), std::move(*replacements)};
}

}  // namespace vorsaline::voiceink_import
