/*
 * Converts between bytes and base64 text by packing 24 bits at a time into an integer: three bytes
 * on one side, four 6-bit characters on the other. The encoder pads a short final group. The
 * decoder accepts padding in the final group alone and returns nullopt at the first broken rule,
 * with no partial output.
 */
#include "src/base/base64.h"

#include <array>
#include <cstdint>

namespace vorsaline {

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // With one byte left over, "M" is 0x4D, so n is 0x4D0000, whose top two sextets are 19 and 16:
  // "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto values = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = i;
      v['a' + i] = 26 + i;
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = 52 + i;
    v['+'] = 62;
    v['/'] = 63;
    return v;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only at the end of the last group. An "=" elsewhere, as in "TQ=A",
    // reaches the table, which holds -1 for it, and is refused.
    const std::size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places shift in zero bits, so the bytes keep their positions in n. "TQ==" gives
      // 0x4D0000, while "TR==" gives 0x4D1000 and fails the check below.
      if (k >= 4 - pad) {
        n <<= 6;
        continue;
      }
      const int v = values[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits the padding leaves over are zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace vorsaline
