#pragma once
// Code-editor syntax: spoken flags ("dash dash dry dash run" → "--dry-run", "dash x v f" → "-xvf")
// and identifiers in a case style ("camel case user name" → "userName"). Only recognised phrases
// change; every other byte of the text is copied as it is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::spoken_syntax {

struct Token {
  std::string lower;
  std::size_t start = 0;  // byte offsets into the text
  std::size_t end = 0;
  bool ascii = false;
};

struct SyntaxPatch {
  std::string text;
  std::size_t first = 0;  // token indices, inclusive
  std::size_t last = 0;
};

enum class CaseStyle { camel, pascal, kebab, snake, screaming_snake };

Token make_token(std::string_view text, std::size_t start, std::size_t end);
// The next token (maximal run of word characters) at or after byte offset pos, moving pos behind
// it; none at the end.
std::optional<Token> next_token(std::string_view text, std::size_t& pos);

bool gap_is_space(std::string_view text, std::size_t from, std::size_t to);
bool gap_is_space_or_hyphen(std::string_view text, std::size_t from, std::size_t to);
bool is_flag_word(const Token& token);

std::string capitalize_ascii(std::string_view word);
std::string camel_case(const std::vector<std::string>& words);
std::string pascal_case(const std::vector<std::string>& words);
std::vector<std::string> lower_words(const std::vector<std::string>& words);
std::vector<std::string> upper_words(const std::vector<std::string>& words);

std::string apply_code_syntax(std::string_view text);

}  // namespace vorsaline::spoken_syntax
