/*
 * Turns text into token ids and back, for vocabularies read from GGUF metadata or passed in as a
 * list. Loading settles the vocabulary kind, and both directions branch on it: byte-level text is
 * first rewritten in a printable alphabet and merged by a ranked table, raw-bytes text is merged
 * by token id, and the pieces kind can only be decoded. Both encoders share merge_piece, which
 * joins neighbouring symbols inside one pre-tokenized piece. Encoding and decoding leave the
 * tokenizer unchanged, while loading rebuilds the text index and drops tokens added by hand, so
 * add_token belongs after a load.
 */
#include "tokenizer.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <queue>
#include <stdexcept>

#include "gguf.h"
#include "pretokenizer.h"
#include "unicode.h"

namespace transcribe {
namespace {

std::atomic<TokenizerLogSink> g_sink{nullptr};

void log_line(int level, const std::string& message) {
  // The sink is loaded once into a local, so a change from another thread cannot turn it null
  // between the test and the call.
  if (TokenizerLogSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(level, message.c_str());
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

constexpr int kWarn = 2;
constexpr int kError = 3;
// Joins the two halves of a merge into one map key, so that "ab" + "c" and "a" + "bc" stay
// distinct. load and encode must build the key alike. The byte alphabet maps this control byte
// elsewhere, so no symbol made by encode contains it.
constexpr char kMergeSeparator = '\x1F';

// The GPT-2 byte-to-unicode alphabet: printable Latin-1 bytes stand for themselves, the other 68
// bytes for U+0100 onwards, in byte order.
struct ByteAlphabet {
  std::string text[256];
  std::unordered_map<std::uint32_t, std::uint8_t> byte_of;
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet = [] {
    ByteAlphabet a;
    std::uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool kept = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes 0 to 32 are the first 33 to be moved, so a space, byte 32, becomes U+0120. The
      // mapping is one to one, which is what lets decode undo it through byte_of.
      const std::uint32_t cp = kept ? static_cast<std::uint32_t>(b) : next++;
      a.text[b] = unicode::encode_utf8(cp);
      a.byte_of.emplace(cp, static_cast<std::uint8_t>(b));
    }
    return a;
  }();
  return alphabet;
}

// Typed reads of optional GGUF keys: absent leaves the value alone.
enum class Read { absent, ok, wrong_type };

Read read_string(const gguf_context* ctx, const char* key, std::string& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return Read::absent;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return Read::wrong_type;
  out = gguf_get_val_str(ctx, id);
  return Read::ok;
}

Read read_strings(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return Read::absent;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING)
    return Read::wrong_type;
  const std::size_t n = gguf_get_arr_n(ctx, id);
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(ctx, id, i));
  return Read::ok;
}

// T must be the C++ type of the given array type, because the raw data is cast to it. On absent or
// wrong_type the output keeps its old contents, so callers clear it first.
template <typename T>
Read read_numbers(const gguf_context* ctx, const char* key, gguf_type type, std::vector<T>& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return Read::absent;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != type) return Read::wrong_type;
  const std::size_t n = gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const T*>(gguf_get_arr_data(ctx, id));
  if (n > 0 && data == nullptr) return Read::wrong_type;
  out.assign(data, data + n);
  return Read::ok;
}

Read read_id(const gguf_context* ctx, const char* key, std::int32_t& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return Read::absent;
  const gguf_type type = gguf_get_kv_type(ctx, id);
  if (type == GGUF_TYPE_INT32) {
    out = gguf_get_val_i32(ctx, id);
  } else if (type == GGUF_TYPE_UINT32) {
    const std::uint32_t v = gguf_get_val_u32(ctx, id);
    // Clamped instead of wrapped: 0xFFFFFFFF would otherwise turn into -1 and pass for "no such
    // token", whereas the largest int32 is caught by the vocabulary range check.
    out = v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                   : static_cast<std::int32_t>(v);
  } else {
    return Read::wrong_type;
  }
  return Read::ok;
}

// The first special id that names no token, as a message, or empty.
std::string special_id_outside(const Tokenizer& t) {
  // -1 means the vocabulary has no such token and is accepted. With 100 tokens, -1 and 0 to 99
  // pass, while -2 and 100 are reported.
  const std::pair<const char*, std::int32_t> ids[] = {{"unknown_token_id", t.unknown_token_id},
                                                      {"bos_token_id", t.bos_token_id},
                                                      {"eos_token_id", t.eos_token_id},
                                                      {"blank_token_id", t.blank_token_id}};
  for (const auto& [name, id] : ids) {
    if (id < -1 || (id >= 0 && static_cast<std::size_t>(id) >= t.tokens.size()))
      return std::string("tokenizer.load: ") + name + " " + std::to_string(id) + " is outside the vocabulary of " +
             std::to_string(t.tokens.size()) + " tokens";
  }
  return {};
}

// One piece's symbols, merged pairwise by rank; `rank` gives a pair's rank or -1.
struct Symbol {
  // A byte range of the piece. A length of 0 marks a symbol that has been absorbed by its left
  // neighbour.
  std::size_t start, len;
  // Indices of the neighbours still in the list, -1 at either end.
  int prev, next;
};

struct Candidate {
  int left, right;
  // The joined text when the pair was queued, compared later to tell whether the pair still
  // stands.
  std::string merged;
  std::int64_t rank;
  // With std::greater this puts the lowest rank on top of the heap, and the leftmost pair first
  // among equal ranks.
  bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

// Repeatedly joins the best-ranked adjacent pair until none has a rank. The right symbol is folded
// into the left one, so index 0 stays the head of the list and callers walk the result from there
// along next. The piece must have at least one symbol for that walk.
template <typename Rank>
std::vector<Symbol> merge_piece(const std::string& piece, std::vector<Symbol> symbols, Rank rank) {
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto text = [&](const Symbol& s) { return std::string_view(piece).substr(s.start, s.len); };
  auto push = [&](int l, int r) {
    if (l < 0 || r < 0) return;
    const std::string_view a = text(symbols[l]), b = text(symbols[r]);
    const std::int64_t k = rank(a, b);
    if (k >= 0) heap.push({l, r, std::string(a) + std::string(b), k});
  };
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) push(static_cast<int>(i), static_cast<int>(i + 1));
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    // These references hold through the pushes below, which grow the heap and not the symbol
    // vector.
    Symbol& l = symbols[c.left];
    Symbol& r = symbols[c.right];
    // Queued pairs are not removed when a neighbour changes; they are dropped here instead. For
    // "abc" with bc ranked 0 and ab ranked 1, bc is joined first. The pair ab then comes up, but
    // its two symbols now span 3 bytes against the 2 it was queued with, so it is skipped. The
    // pair a + bc was queued on its own when bc was formed.
    if (l.len == 0 || r.len == 0 || l.len + r.len != c.merged.size() ||
        std::string(text(l)) + std::string(text(r)) != c.merged)
      continue;
    l.len += r.len;
    l.next = r.next;
    if (r.next >= 0) symbols[r.next].prev = c.left;
    r.len = 0;
    // The grown symbol has new text, so its pairs with both neighbours need ranking afresh.
    push(l.prev, c.left);
    push(c.left, l.next);
  }
  return symbols;
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Null sends messages back to stderr. The release store pairs with the acquire load in log_line,
// so what the caller wrote before setting the sink is visible to the thread that calls it.
void set_tokenizer_log_sink(TokenizerLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void Tokenizer::index_tokens() {
  token_to_id.clear();
  added_tokens.clear();
  token_to_id.reserve(tokens.size());
  // emplace keeps the first entry, so a text that occurs twice in the vocabulary resolves to its
  // lowest id.
  for (std::size_t i = 0; i < tokens.size(); ++i) token_to_id.emplace(tokens[i], static_cast<std::int32_t>(i));
}

int Tokenizer::load(const gguf_context* ctx) {
  if (ctx == nullptr) return tokenizer_invalid_argument;
  if (read_string(ctx, "tokenizer.ggml.model", model) != Read::ok) return tokenizer_load_error;
  if (model == "gpt2") {
    kind = VocabKind::byte_level;
  } else if (model == "bpe" || model == "unigram") {
    kind = VocabKind::pieces;
  } else if (model == "char") {
    kind = VocabKind::raw_bytes;
  } else {
    return tokenizer_not_implemented;
  }
  // The default must be set before the read, which leaves the value alone when the key is absent.
  pre = "qwen2";
  if (read_string(ctx, "tokenizer.ggml.pre", pre) == Read::wrong_type) return tokenizer_load_error;
  if (read_strings(ctx, "tokenizer.ggml.tokens", tokens) != Read::ok || tokens.empty()) return tokenizer_load_error;
  index_tokens();

  scores.clear();
  token_types.clear();
  const Read s = read_numbers(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores);
  // Scores and token types are optional, but when present they run parallel to the tokens, one
  // entry for each id.
  if (s == Read::wrong_type || (s == Read::ok && scores.size() != tokens.size())) return tokenizer_load_error;
  const Read t = read_numbers(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types);
  if (t == Read::wrong_type || (t == Read::ok && token_types.size() != tokens.size())) return tokenizer_load_error;

  merges.clear();
  std::vector<std::string> rules;
  if (read_strings(ctx, "tokenizer.ggml.merges", rules) == Read::wrong_type) return tokenizer_load_error;
  merges.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The search starts at the second character, so the left half has at least one. The rule's
    // position in the list is its rank: earlier rules are joined first, and of two equal rules the
    // earlier one is kept.
    const std::size_t space = rules[i].empty() ? std::string::npos : rules[i].find(' ', 1);
    if (space == std::string::npos) {
      log_line(kError, "tokenizer.load: merge " + std::to_string(i) + " has no space separator: \"" + rules[i] + "\"");
      return tokenizer_load_error;
    }
    merges.emplace(rules[i].substr(0, space) + kMergeSeparator + rules[i].substr(space + 1), static_cast<std::int32_t>(i));
  }

  // Each id is reset to -1 before its read, so a reload does not keep an id from the previous
  // vocabulary when the key is absent.
  for (auto [key, field] : {std::pair{"tokenizer.ggml.unknown_token_id", &unknown_token_id},
                            {"tokenizer.ggml.bos_token_id", &bos_token_id},
                            {"tokenizer.ggml.eos_token_id", &eos_token_id},
                            {"tokenizer.ggml.blank_token_id", &blank_token_id}}) {
    *field = -1;
    if (read_id(ctx, key, *field) == Read::wrong_type) return tokenizer_load_error;
  }
  if (const std::string why = special_id_outside(*this); !why.empty()) {
    log_line(kError, why);
    return tokenizer_load_error;
  }
  return tokenizer_ok;
}

int Tokenizer::load_from_vocab(std::vector<std::string> vocab, int unknown_id, int bos_id, int eos_id, int blank_id) {
  if (vocab.empty()) return tokenizer_invalid_argument;
  tokens = std::move(vocab);
  index_tokens();
  kind = VocabKind::raw_bytes;
  // Clearing model and pre matters: encode accepts an empty pre for raw bytes, and nothing from an
  // earlier load may steer it.
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merges.clear();
  unknown_token_id = unknown_id;
  bos_token_id = bos_id;
  eos_token_id = eos_id;
  blank_token_id = blank_id;
  if (const std::string why = special_id_outside(*this); !why.empty()) {
    log_line(kError, why);
    // The ids came from the caller and not from a file, hence a different status from the one load
    // gives for the same check.
    return tokenizer_invalid_argument;
  }
  return tokenizer_ok;
}

// Ids are appended piece by piece, so after an error ids may hold those of the text before the
// failing symbol. Malformed UTF-8 is not turned into a status: the std::invalid_argument of
// split_pieces passes through.
int Tokenizer::encode(const std::string& text, std::vector<std::int32_t>& ids) const {
  ids.clear();
  auto id_of = [&](std::string_view s) -> std::int32_t {
    const auto it = token_to_id.find(std::string(s));
    return it == token_to_id.end() ? -1 : it->second;
  };

  if (kind == VocabKind::raw_bytes) {
    if (tokens.empty()) return tokenizer_load_error;
    if (text.empty()) return tokenizer_ok;
    // Of the named rule sets only gpt2 is taken here. Since load fills in "qwen2" for an absent
    // key, a file of this kind has to name its pre-tokenizer.
    if (!pre.empty() && pre != "gpt2") {
      log_line(kError, "tokenizer.encode: pretokenizer \"" + pre + "\" not supported with raw-bytes vocab");
      return tokenizer_invalid_argument;
    }
    for (const std::string& piece : split_pieces(text, PreTokenizer::gpt2)) {
      std::vector<Symbol> symbols;
      symbols.reserve(std::max<std::size_t>(64, piece.size()));
      // One symbol for each byte, so a character of several bytes starts out split and is rebuilt
      // only if the vocabulary has tokens for the joined bytes.
      for (std::size_t i = 0; i < piece.size(); ++i)
        symbols.push_back({i, 1, static_cast<int>(i) - 1, i + 1 < piece.size() ? static_cast<int>(i + 1) : -1});
      symbols = merge_piece(piece, std::move(symbols), [&](std::string_view a, std::string_view b) -> std::int64_t {
        // There is no merge table for this kind: a pair may join when the joined text is itself a
        // token, and its id serves as the rank, so lower ids win.
        return id_of(std::string(a) + std::string(b));
      });
      for (int s = 0; s >= 0; s = symbols[s].next) {
        const std::string_view sym = std::string_view(piece).substr(symbols[s].start, symbols[s].len);
        if (const std::int32_t id = id_of(sym); id >= 0) {
          ids.push_back(id);
          continue;
        }
        // A joined symbol is a token by the rule above, so what arrives here is a single byte
        // without a token, and encoding stops with that byte in the message.
        for (char byte : sym) {
          const std::int32_t id = id_of(std::string_view(&byte, 1));
          if (id < 0) {
            log_line(kError, "tokenizer.encode: byte " + hex_byte(static_cast<unsigned char>(byte)) + " not in vocab");
            return tokenizer_load_error;
          }
          ids.push_back(id);
        }
      }
    }
    return tokenizer_ok;
  }

  if (model != "gpt2") return tokenizer_not_implemented;
  // Tested before the empty text, so a vocabulary without merges reports an error even when there
  // is nothing to encode.
  if (merges.empty()) {
    log_line(kError, "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return tokenizer_load_error;
  }
  if (text.empty()) return tokenizer_ok;
  PreTokenizer rules = PreTokenizer::qwen2;
  if (pre == "gpt2") {
    rules = PreTokenizer::gpt2;
  } else if (pre == "granite") {
    rules = PreTokenizer::granite;
  } else if (pre != "qwen2" && !pre.empty()) {
    log_line(kWarn, "tokenizer.encode: unknown tokenizer.ggml.pre \"" + pre + "\"; falling back to qwen2");
  }
  const ByteAlphabet& alphabet = byte_alphabet();
  for (const std::string& raw : split_pieces(text, rules)) {
    std::string piece;
    std::vector<Symbol> symbols;
    symbols.reserve(std::max<std::size_t>(64, raw.size()));
    // The byte must be unsigned to index the table. Symbols refer to the rewritten piece, whose
    // characters take one or two bytes: " hi" gives symbols at 0, 2 and 3 with lengths 2, 1 and 1.
    // There is one symbol for each raw byte, so raw.size() tells which is the last.
    for (unsigned char byte : raw) {
      const std::string& ch = alphabet.text[byte];
      const int index = static_cast<int>(symbols.size());
      symbols.push_back({piece.size(), ch.size(), index - 1, index + 1 < static_cast<int>(raw.size()) ? index + 1 : -1});
      piece += ch;
    }
    symbols = merge_piece(piece, std::move(symbols), [&](std::string_view a, std::string_view b) -> std::int64_t {
      std::string key;
      key.reserve(a.size() + b.size() + 1);
      key.append(a).push_back(kMergeSeparator);
      key.append(b);
      const auto it = merges.find(key);
      // The rank is the line number of the rule in the merge list, and -1 keeps the pair from
      // being queued.
      return it == merges.end() ? -1 : it->second;
    });
    for (int s = 0; s >= 0; s = symbols[s].next) {
      const std::string_view sym = std::string_view(piece).substr(symbols[s].start, symbols[s].len);
      if (const std::int32_t id = id_of(sym); id >= 0) {
        ids.push_back(id);
        continue;
      }
      // A merge rule can produce text that is no token. It is then emitted one alphabet character
      // at a time, each standing for one input byte.
      for (std::size_t pos = 0; pos < sym.size();) {
        const std::size_t len = std::min(unicode::utf8_len(static_cast<std::uint8_t>(sym[pos])), sym.size() - pos);
        const std::string_view ch = sym.substr(pos, len);
        const std::int32_t id = id_of(ch);
        if (id < 0) {
          log_line(kError, "tokenizer.encode: byte-fallback piece not in vocab (\"" + std::string(ch) + "\")");
          return tokenizer_load_error;
        }
        ids.push_back(id);
        pos += len;
      }
    }
  }
  return tokenizer_ok;
}

// Ids outside the vocabulary are skipped silently. A character may be spread over several tokens,
// so the output for a part of a sequence can begin or end in the middle of a UTF-8 character;
// joining the parts restores it.
std::string Tokenizer::decode(const std::int32_t* ids, int n) const {
  std::string out;
  if (ids == nullptr || n <= 0) return out;
  const ByteAlphabet* alphabet = kind == VocabKind::byte_level ? &byte_alphabet() : nullptr;
  for (int i = 0; i < n; ++i) {
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= tokens.size()) continue;
    const std::string& t = tokens[static_cast<std::size_t>(ids[i])];
    switch (kind) {
      case VocabKind::raw_bytes:
        out += t;
        break;
      case VocabKind::byte_level:
        for (std::size_t pos = 0; pos < t.size();) {
          // The length comes from the lead byte alone, so it is capped at what is left of the
          // token.
          const std::size_t len = std::min(unicode::utf8_len(static_cast<std::uint8_t>(t[pos])), t.size() - pos);
          const std::string ch = t.substr(pos, len);
          bool mapped = false;
          try {
            std::size_t p = 0;
            const std::uint32_t cp = unicode::decode_utf8(ch, p);
            if (p == ch.size()) {
              if (auto it = alphabet->byte_of.find(cp); it != alphabet->byte_of.end()) {
                out += static_cast<char>(it->second);
                mapped = true;
              }
            }
          } catch (const std::invalid_argument&) {
            // Not a character of the alphabet: its bytes are kept as they are.
          }
          if (!mapped) out += ch;
          pos += len;
        }
        break;
      case VocabKind::pieces: {
        // A token of the form <0xNN> stands for one raw byte: "<0x0A>" gives 0 * 16 + 10, a
        // newline.
        if (t.size() == 6 && t[0] == '<' && t[1] == '0' && t[2] == 'x' && t[5] == '>' && hex_digit(t[3]) >= 0 &&
            hex_digit(t[4]) >= 0) {
          out += static_cast<char>(hex_digit(t[3]) * 16 + hex_digit(t[4]));
          break;
        }
        for (std::size_t pos = 0; pos < t.size();) {
          // The three-byte marker becomes one space wherever it occurs. A marker at the start of
          // the first token therefore leaves a leading space, which is not trimmed here.
          if (t.compare(pos, 3, "\xE2\x96\x81") == 0) {
            out += ' ';
            pos += 3;
          } else {
            out += t[pos++];
          }
        }
        break;
      }
    }
  }
  return out;
}

const std::string& Tokenizer::token_text(int id) const {
  // Static, so that the reference returned for an unknown id outlives the call. A reference to a
  // real token lasts only until the vocabulary is replaced.
  static const std::string empty;
  if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) return empty;
  return tokens[static_cast<std::size_t>(id)];
}

bool Tokenizer::is_control(int id) const {
  // Without token types, as after load_from_vocab, the size test fails and no id counts as
  // control.
  return id >= 0 && static_cast<std::size_t>(id) < token_types.size() && token_types[static_cast<std::size_t>(id)] == 3;
}

int Tokenizer::find_token(const std::string& text) const {
  // The vocabulary comes first, so an added token with the same text does not hide it.
  if (auto it = token_to_id.find(text); it != token_to_id.end()) return it->second;
  if (auto it = added_tokens.find(text); it != added_tokens.end()) return it->second;
  return -1;
}

// Adding a text again replaces its id, which is not checked against the vocabulary. Only
// find_token sees these entries; encode looks texts up in token_to_id alone.
void Tokenizer::add_token(const std::string& text, int id) { added_tokens[text] = id; }

bool Tokenizer::can_encode() const {
  // Matches the checks encode makes on the vocabulary itself. Encoding can still fail on the text,
  // or on a pre-tokenizer name that raw bytes do not take.
  return (model == "gpt2" && !merges.empty()) || (kind == VocabKind::raw_bytes && !tokens.empty());
}

}  // namespace transcribe
