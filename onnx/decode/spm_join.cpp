/*
 * Appends the bytes of each usable piece to one buffer, then repairs the encoding and tidies the
 * spaces once at the end.
 */
#include "onnx/decode/spm_join.h"

#include <charconv>
#include <optional>

#include "onnx/decode/tokens.h"
#include "onnx/decode/utf8.h"

namespace olvane::decode::sentencepiece {
namespace {

std::optional<char> byte_piece(std::string_view piece) {
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
  std::string_view hex = piece.substr(3, 2);
  // One plus sign is skipped, so "<0x+A>" gives 10. Two hex digits reach at most 255, which fits
  // one byte.
  if (hex.front() == '+') hex.remove_prefix(1);
  if (hex.empty() || hex.front() == '+' || hex.front() == '-') return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc{} || ptr != hex.data() + hex.size()) return std::nullopt;
  return static_cast<char>(value);
}

}  // namespace

std::string detokenize(const std::vector<std::string>& tokens, std::span<const std::uint64_t> ids) {
  std::string bytes;
  for (auto id : ids) {
    if (id >= tokens.size()) continue;
    const std::string& piece = tokens[id];
    if (utf8::trim(piece).empty() || piece.starts_with("<|") || piece == "<unk>" || piece == "<pad>") continue;
    if (auto b = byte_piece(piece)) bytes += *b;
    else bytes += piece;
  }
  // Decoding waits until all bytes are joined because a character may span pieces: "<0xC3>" and
  // "<0xA9>" are invalid alone but together form one letter.
  return tokens::tidy_text(utf8::lossy(bytes));
}

}  // namespace olvane::decode::sentencepiece
