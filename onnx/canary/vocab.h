#pragma once
// Canary's vocabulary file (a token text, a space and its id per line) and the control prompt
// built from it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx/session/session.h"

namespace olvane::onnx::canary::vocab {

struct CanaryVocab {
  std::unordered_map<std::string, std::int64_t> token_to_id;
  std::unordered_map<std::int64_t, std::string> id_to_token;
  std::int64_t eos_id = 0;
};

EngineResult<CanaryVocab> load_vocab(const std::filesystem::path& path);
// The nine prompt ids: context, task, emotion, source and target language, punctuation, inverse
// text normalisation, timestamps, diarisation.
EngineResult<std::vector<std::int64_t>> prompt_tokens(const CanaryVocab& vocab, std::string_view source,
                                                      std::string_view target, bool punctuation, bool itn);

}  // namespace olvane::onnx::canary::vocab
