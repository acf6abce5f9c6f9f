// The ONNX engines' own readers of what comes with a model directory: token files in the three
// formats (SenseVoice's table, the id-indexed list of GigaAM, Parakeet and Cohere, Canary's
// vocabulary), the metadata values' number parsers, and the Base64 of Nano token texts. The first
// byte picks the reader; the rest is the file or the value. The graphs themselves are ONNX
// Runtime's to parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "onnx/canary/vocab.h"
#include "onnx/decode/spm_join.h"
#include "onnx/decode/tokens.h"
#include "onnx/decode/utf8.h"
#include "onnx/session/session.h"
#include "src/base/base64.h"
#include "src/base/logging.h"
#include "tools/fuzz/reader_fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vorsaline::log::set_filter({vorsaline::log::Level::off, {}});
    return true;
  }();
  (void)quiet;
  static vorsaline::fuzz::InputFile file;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace tokens = olvane::decode::tokens;
  namespace session = olvane::onnx::session;
  switch (data[0] % 6) {
    case 0: {
      if (!file.write(data + 1, size - 1)) return 0;
      (void)tokens::load_vocab(file.path());
      break;
    }
    case 1: {
      if (!file.write(data + 1, size - 1)) return 0;
      auto vocab = tokens::load_vocab_list(file.path());
      if (!vocab) break;
      // The list is sized by the largest id, which the reader bounds.
      check(vocab->tokens.size() <= tokens::kMaxTokenId + 1);
      check(!vocab->blank_id || *vocab->blank_id < vocab->tokens.size());
      auto index = tokens::special_tokens(vocab->tokens);
      std::vector<std::uint64_t> ids;
      for (const auto& [text, id] : index) ids.push_back(id);
      ids.push_back(vocab->tokens.size());
      check(olvane::decode::utf8::valid(olvane::decode::sentencepiece::detokenize(vocab->tokens, ids)));
      break;
    }
    case 2: {
      if (!file.write(data + 1, size - 1)) return 0;
      auto vocab = olvane::onnx::canary::vocab::load_vocab(file.path());
      if (vocab) (void)olvane::onnx::canary::vocab::prompt_tokens(*vocab, "en", "en", true, true);
      break;
    }
    case 3: {
      // What parses prints back the same value.
      if (auto v = session::parse_i32(body)) check(session::parse_i32(std::to_string(*v)) == *v);
      if (auto v = session::parse_i64(body)) check(session::parse_i64(std::to_string(*v)) == *v);
      break;
    }
    case 4:
      (void)session::parse_f32(body);
      break;
    case 5:
      // Only canonical text decodes, so encoding the bytes again gives the text back.
      if (auto bytes = vorsaline::base64_decode(body)) check(vorsaline::base64_encode(*bytes) == body);
      break;
  }
  return 0;
}
