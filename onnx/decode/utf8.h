#pragma once
// UTF-8 helpers shared by the token readers and text joiners: validation, lossy decoding,
// Unicode white space and word characters (for the boundary rules of transcript clean-up).
#include <cstdint>
#include <string>
#include <string_view>

namespace olvane::decode::utf8 {

bool valid(std::string_view bytes);
// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view bytes);
// Decodes the code point at `pos` (which must start a valid sequence) and advances `pos`.
char32_t next(std::string_view text, std::size_t& pos);
void append(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);
bool is_word_char(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace olvane::decode::utf8
