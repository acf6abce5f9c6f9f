// The vocabulary a model file carries under tokenizer.ggml.*: token ids to text for every
// family, and text to ids (byte-level or raw-byte BPE) for the families that build prompts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe {

// Status codes of the tokenizer; the values are the engine's status codes.
enum TokenizerStatus : int {
  tokenizer_ok = 0,
  tokenizer_invalid_argument = 1,  // "invalid argument"
  tokenizer_not_implemented = 2,   // "not implemented"
  tokenizer_load_error = 4,        // "gguf load error"
};

// Where the tokenizer's messages go (level 2 warning, 3 error, as the engine's log). Standard
// error until a sink is set; a null sink restores standard error.
using TokenizerLogSink = void (*)(int level, const char* message);
void set_tokenizer_log_sink(TokenizerLogSink sink);

enum class VocabKind { pieces, byte_level, raw_bytes };

class Tokenizer {
 public:
  // Reads tokenizer.ggml.* from an open model file. Special ids must name tokens of the
  // vocabulary (or be absent); an id outside it fails the load with 4.
  int load(const gguf_context* ctx);
  // A raw-byte vocabulary from a legacy whisper file; 1 for an empty vocabulary or a special id
  // outside it.
  int load_from_vocab(std::vector<std::string> vocab, int unknown_id, int bos_id, int eos_id, int blank_id);

  // Ids of UTF-8 text, into `ids` (cleared first). Malformed UTF-8 throws std::invalid_argument.
  int encode(const std::string& text, std::vector<std::int32_t>& ids) const;
  // Text of ids; ids outside the vocabulary are skipped, control tokens are kept.
  std::string decode(const std::int32_t* ids, int n) const;

  const std::string& token_text(int id) const;
  bool is_control(int id) const;
  int find_token(const std::string& text) const;
  void add_token(const std::string& text, int id);
  bool can_encode() const;

  std::string model;
  std::string pre;
  VocabKind kind = VocabKind::raw_bytes;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<std::int32_t> token_types;
  std::unordered_map<std::string, std::int32_t> token_to_id;
  std::unordered_map<std::string, std::int32_t> added_tokens;
  std::unordered_map<std::string, std::int32_t> merges;  // left 0x1F right -> rank
  std::int32_t unknown_token_id = -1;
  std::int32_t bos_token_id = -1;
  std::int32_t eos_token_id = -1;
  std::int32_t blank_token_id = -1;

 private:
  void index_tokens();
};

}  // namespace transcribe
