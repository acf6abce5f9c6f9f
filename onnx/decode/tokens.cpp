/*
 * Reads token files into either a map keyed by id or a dense list indexed by id, and holds the
 * clean-up applied to pieces and to joined text. Both loaders fail on an unreadable or non-UTF-8
 * file and skip lines they cannot split or parse, but they split a line at different places. The
 * dense list can then be turned round into an index from text to id.
 */
#include "onnx/decode/tokens.h"

#include <charconv>

#include <fmt/format.h>

#include "onnx/decode/utf8.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace olvane::decode::tokens {
namespace {

constexpr std::string_view kTarget = "olvane::decode::tokens";

EngineResult<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = vorsaline::read_file(path);
  if (!bytes) return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error), bytes.error()));
  if (!utf8::valid(*bytes))
    return std::unexpected(EngineError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Blank lines are passed on, so a caller can count lines, but a final newline adds no extra one:
// "a\nb\n" gives two calls.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A single plus is removed first because from_chars does not accept one. The whole string must be
// consumed, so "5x", "++5" and a value too large for T all give nothing.
template <typename T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  else if (!allow_minus && !s.empty() && s.front() == '-') return std::nullopt;
  if (s.empty() || s.front() == '+' || (s.front() == '-' && s.size() == 1)) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

EngineResult<TokenTable> load_vocab(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  TokenTable table;
  for_each_line(*text, [&](std::string_view raw) {
    std::string_view line = utf8::trim(raw);
    if (line.empty()) return;
    // The last white-space character splits text from id.
    std::size_t split = std::string_view::npos, split_len = 0;
    // The scan goes by whole characters, as white space can take more than one byte; split_len
    // keeps the width so that the id starts just after it.
    for (std::size_t pos = 0; pos < line.size();) {
      const std::size_t at = pos;
      if (utf8::is_white_space(utf8::next(line, pos))) {
        split = at;
        split_len = pos - at;
      }
    }
    if (split == std::string_view::npos) return;
    auto id = parse_int<std::int64_t>(line.substr(split + split_len), true);
    if (!id) return;
    table[*id] = std::string(line.substr(0, split));
  });
  vorsaline::log::info(kTarget, "Loaded {} tokens from {}", table.size(), path.string());
  return table;
}

EngineResult<Vocabulary> load_vocab_list(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  Vocabulary vocab;
  // The pieces are views into `text`, which must therefore stay alive and unchanged until the list
  // is filled.
  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  std::uint64_t largest = 0;
  std::optional<EngineError> failure;
  std::size_t line_no = 0;
  for_each_line(*text, [&](std::string_view raw) {
    ++line_no;
    // The walk cannot be stopped from here, so the remaining lines are passed over and the first
    // error is kept.
    if (failure) return;
    std::string_view line = utf8::trim_end(raw);
    auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) return;
    std::string_view piece = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    // Fields after the id are ignored: "ab 5 x" gives the piece "ab" and the id 5.
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_int<std::uint64_t>(id_text, false);
    if (!id) return;
    // The largest id sets the size of the list, so without this limit one line could demand a huge
    // allocation.
    if (*id > kMaxTokenId) {
      failure = EngineError::io(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("token id {} on line {} of {} exceeds the limit of {}", *id, line_no,
                                            path.string(), kMaxTokenId));
      return;
    }
    if (piece == "<blk>") vocab.blank_id = *id;
    kept.emplace_back(piece, *id);
    largest = std::max(largest, *id);
  });
  if (failure) return std::unexpected(*failure);
  // Ids 0, 1 and 5 give six entries, with 2 to 4 left empty. If no line was kept, the list still
  // has one empty entry.
  vocab.tokens.assign(largest + 1, std::string());
  for (const auto& [piece, id] : kept) vocab.tokens[id] = low_lines_to_spaces(piece);
  vorsaline::log::info(kTarget, "Loaded {} tokens from {}", vocab.tokens.size(), path.string());
  return vocab;
}

std::unordered_map<std::string, std::uint64_t> special_tokens(const std::vector<std::string>& tokens) {
  std::unordered_map<std::string, std::uint64_t> index;
  // Every piece that is not empty is indexed, control token or not; a text held by two ids maps to
  // the higher one.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (!tokens[i].empty()) index[tokens[i]] = i;
  return index;
}

std::string low_lines_to_spaces(std::string_view piece) {
  static constexpr std::string_view kLowLine = "\xE2\x96\x81";
  std::string s(piece);
  // Each three-byte mark shrinks to one space, so the search resumes one byte on, just past that
  // space.
  for (auto at = s.find(kLowLine); at != std::string::npos; at = s.find(kLowLine, at + 1)) s.replace(at, kLowLine.size(), " ");
  return s;
}

std::string tidy_text(std::string_view joined) {
  std::string text(utf8::trim(joined));
  // "it 's" becomes "it's". Just the space next to the apostrophe goes, so two spaces before it
  // leave one.
  for (auto at = text.find(" '"); at != std::string::npos; at = text.find(" '", at)) text.erase(at, 1);
  return text;
}

}  // namespace olvane::decode::tokens
