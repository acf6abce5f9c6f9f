/*
 * Reads a vocabulary into two maps, text to id and id to text, and turns the caller's language and
 * formatting choices into a fixed sequence of prompt ids. Loading is strict: an unreadable file,
 * bad UTF-8, a line without a space or an unparsable id ends it with a config error, so no partly
 * filled vocabulary is returned. The prompt builder looks its texts up in the loaded map and stops
 * at the first one absent.
 */
#include "onnx/canary/vocab.h"

#include <array>

#include <fmt/format.h>

#include "onnx/decode/utf8.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace olvane::onnx::canary::vocab {
namespace {

constexpr std::string_view kTarget = "olvane::onnx::canary::vocab";

}  // namespace

EngineResult<CanaryVocab> load_vocab(const std::filesystem::path& path) {
  auto bytes = vorsaline::read_file(path);
  if (!bytes) return std::unexpected(EngineError::config(fmt::format("Failed to read vocab file: {}", bytes.error())));
  if (!decode::utf8::valid(*bytes))
    return std::unexpected(EngineError::config("Failed to read vocab file: stream did not contain valid UTF-8"));
  CanaryVocab vocab;
  std::string_view rest = *bytes;
  // The count advances for blank lines too, so the number in an error message is the line's real
  // position in the file.
  for (std::size_t line_no = 1; !rest.empty(); ++line_no) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = decode::utf8::trim(line);
    if (line.empty()) continue;
    // Splitting at the last space lets the token text hold spaces itself: "a b 7" gives the text
    // "a b" and the id 7.
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos)
      return std::unexpected(EngineError::config(fmt::format("Invalid vocab line {}: missing space separator", line_no)));
    auto id = session::parse_i64(line.substr(space + 1));
    if (!id) return std::unexpected(EngineError::config(fmt::format("Invalid token ID on line {}: {}", line_no, id.error())));
    std::string text(line.substr(0, space));
    // A repeated text takes the later id, but its earlier id stays in id_to_token, so the two maps
    // can differ in size.
    vocab.token_to_id[text] = *id;
    vocab.id_to_token[*id] = std::move(text);
  }
  auto eos = vocab.token_to_id.find("<|endoftext|>");
  if (eos == vocab.token_to_id.end())
    return std::unexpected(EngineError::config("Vocabulary missing required <|endoftext|> token"));
  vocab.eos_id = eos->second;
  vorsaline::log::info(kTarget, "Loaded vocabulary with {} tokens from {}", vocab.token_to_id.size(), path.string());
  return vocab;
}

EngineResult<std::vector<std::int64_t>> prompt_tokens(const CanaryVocab& vocab, std::string_view source,
                                                      std::string_view target, bool punctuation, bool itn) {
  const std::array<std::string, 9> texts{"<|startofcontext|>",
                                         "<|startoftranscript|>",
                                         "<|emo:undefined|>",
                                         fmt::format("<|{}|>", source),
                                         fmt::format("<|{}|>", target),
                                         punctuation ? "<|pnc|>" : "<|nopnc|>",
                                         itn ? "<|itn|>" : "<|noitn|>",
                                         "<|notimestamp|>",
                                         "<|nodiarize|>"};
  std::vector<std::int64_t> ids;
  // The ids must come out in the order of the texts, and a missing one is an error because
  // dropping it would shift those after it.
  for (const auto& text : texts) {
    auto found = vocab.token_to_id.find(text);
    if (found == vocab.token_to_id.end())
      return std::unexpected(EngineError::config(fmt::format("Prompt token not found in vocabulary: {}", text)));
    ids.push_back(found->second);
  }
  vorsaline::log::debug(kTarget, "Built prompt ({} tokens): [{}]", ids.size(), fmt::join(ids, ", "));
  return ids;
}

}  // namespace olvane::onnx::canary::vocab
