#pragma once
// Joins SentencePiece-style token pieces into text: special pieces dropped, byte pieces
// ("<0xE2>") joined into UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace olvane::decode::sentencepiece {

std::string detokenize(const std::vector<std::string>& tokens, std::span<const std::uint64_t> ids);

}  // namespace olvane::decode::sentencepiece
