#pragma once
// Readers of token files (a text and an id per line) and a text-to-id index.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx/session/session.h"

namespace olvane::decode::tokens {

using TokenTable = std::map<std::int64_t, std::string>;

struct Vocabulary {
  std::vector<std::string> tokens;  // by id; U+2581 already a space; missing ids are empty
  std::optional<std::uint64_t> blank_id;
};

// Ids above this are refused: the list is sized by the largest id in the file, so one short line
// must not ask for more than about 32 MB of empty entries (real vocabularies stay far below).
inline constexpr std::uint64_t kMaxTokenId = std::uint64_t{1} << 20;

EngineResult<TokenTable> load_vocab(const std::filesystem::path& path);
EngineResult<Vocabulary> load_vocab_list(const std::filesystem::path& path);
std::unordered_map<std::string, std::uint64_t> special_tokens(const std::vector<std::string>& tokens);

// Every U+2581 (the word-boundary mark of token files) as a space.
std::string low_lines_to_spaces(std::string_view piece);
// Joined pieces as text: white space trimmed at both ends, " '" made "'".
std::string tidy_text(std::string_view joined);

}  // namespace olvane::decode::tokens
