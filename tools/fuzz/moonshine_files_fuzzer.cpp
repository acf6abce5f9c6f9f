// libFuzzer target: the readers of the Moonshine model directories' own files. The first byte picks
// the reader (0 tokenizer.json, 1 tokenizer.bin, 2 streaming_config.json); the rest is the file.
#include <cstdint>
#include <string_view>

#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ms = olvane::onnx::moonshine;
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto t = ms::model::parse_tokenizer(file); t && t->vocab.empty()) __builtin_trap();
      break;
    case 1:
      // Every token is bytes of the file: together never more than it holds.
      if (auto tokens = ms::streaming::parse_tokenizer(file)) {
        std::size_t total = 0;
        for (const auto& t : *tokens) total += t.size();
        if (tokens->empty() || total + tokens->size() > file.size()) __builtin_trap();
      }
      break;
    default:
      if (auto c = ms::streaming::parse_config(file)) {
        for (auto v : {c->encoder_dim, c->decoder_dim, c->depth, c->nheads, c->head_dim, c->d_model_frontend, c->c1})
          if (v == 0 || v > ms::streaming::kMaxDimension) __builtin_trap();
        if (c->vocab_size == 0 || c->vocab_size > ms::streaming::kMaxVocabulary || c->max_seq_len == 0) __builtin_trap();
      }
      break;
  }
  return 0;
}
