// The pre-tokenizer splits that cut text into pieces before byte-pair merging, written out as
// rules over code points and their category flags.
#pragma once

#include <string>
#include <vector>

namespace transcribe {

enum class PreTokenizer { gpt2, qwen2, granite };

// The pieces of UTF-8 text, in order; their concatenation is the text. Throws
// std::invalid_argument on malformed UTF-8.
std::vector<std::string> split_pieces(const std::string& text, PreTokenizer rules);

}  // namespace transcribe
