// The few Unicode services the tokenizer needs: strict UTF-8 decoding, encoding, and a
// classification of code points into general-category groups plus a whitespace flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

// Category flags: exactly one of the first eight for every code point up to U+10FFFF (none above),
// with the whitespace bit added for the White_Space code points.
inline constexpr std::uint16_t kUndefined = 0x001;    // Cn
inline constexpr std::uint16_t kNumber = 0x002;       // Nd, Nl, No
inline constexpr std::uint16_t kLetter = 0x004;       // Lu, Ll, Lt, Lm, Lo
inline constexpr std::uint16_t kSeparator = 0x008;    // Zs, Zl, Zp
inline constexpr std::uint16_t kAccentMark = 0x010;   // Mn, Mc, Me
inline constexpr std::uint16_t kPunctuation = 0x020;  // Pc, Pd, Ps, Pe, Pi, Pf, Po
inline constexpr std::uint16_t kSymbol = 0x040;       // Sm, Sc, Sk, So
inline constexpr std::uint16_t kControl = 0x080;      // Cc, Cf, Cs, Co
inline constexpr std::uint16_t kWhitespace = 0x100;

// Length of the sequence a lead byte starts, by its upper four bits (a stray continuation byte
// counts as one).
std::size_t utf8_len(std::uint8_t lead);

// The code point at `pos`, advancing `pos` past it. Throws std::invalid_argument on a missing or
// wrong continuation byte or a byte that cannot start a sequence.
std::uint32_t decode_utf8(const std::string& text, std::size_t& pos);

// UTF-8 form of a code point; throws std::invalid_argument above U+10FFFF.
std::string encode_utf8(std::uint32_t cp);

std::vector<std::uint32_t> to_codepoints(const std::string& text);

std::uint16_t codepoint_flags(std::uint32_t cp);

// Entries of the generated range table (for checks of the table itself).
std::size_t category_range_count();

}  // namespace transcribe::unicode
