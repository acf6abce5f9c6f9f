#pragma once
// JSON over nlohmann-json: parsing that answers a result instead of throwing, file reading and
// writing through the atomic-write helper.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/result.h"

namespace vorsaline {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;  // where member order is fixed

// Documents nested deeper than this are refused: no file or answer the program reads comes near
// it, and copying or writing out a deeper one would recurse past the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The same document with its members in Json's own order, as a command answers.
Json to_unordered(const OrderedJson& doc);

// A parse error says where and what kind of fault it is, never the text it read there: the text
// may be an API key or a take's words.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Another program's JSON text, read strictly: exactly one value with only JSON white space around
// it, nested at most max_depth deep. Unlike parse_json, a leading byte-order mark is refused (the
// parser would skip it unseen). Errors are described like parse_json's.
Result<Json> parse_strict_json(std::string_view text, std::size_t max_depth);

// Reads and parses a file of at most max_bytes.
Result<Json> read_json_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

// Writes the document atomically (temporary, fsync, rename), indented with two spaces when pretty.
Status write_json_file(const std::filesystem::path& path, const Json& doc, bool pretty = true);
Status write_json_file(const std::filesystem::path& path, const OrderedJson& doc, bool pretty = true);

}  // namespace vorsaline
