// The tokenizer loaded from GGUF files the tests write: load rules, encode with merges and byte
// fallback, decode of every vocabulary kind, and multilingual round trips.
#include "engine/text/tokenizer.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "gguf.h"
#include "tests/support/temp_dir.h"

namespace engine_text_tokenizer_test {
namespace {

using transcribe::Tokenizer;
using transcribe::VocabKind;

// Guards g_log while the sink appends. The test bodies read and clear the log without it, so they
// may do so only when no other thread is encoding.
std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log;

void capture(int level, const char* message) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(level, message);
}

// Gives a test a clean log, the capturing sink and a directory for its files. The sink is set
// through a free function and not on one tokenizer, so without TearDown it would stay installed
// for later tests.
class TokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    transcribe::set_tokenizer_log_sink(capture);
  }
  void TearDown() override { transcribe::set_tokenizer_log_sink(nullptr); }

  // Writes a GGUF file with the keys `fill` sets, opens it, and loads a tokenizer from it.
  int load(const std::function<void(gguf_context*)>& fill, Tokenizer& tok) {
    gguf_context* out = gguf_init_empty();
    fill(out);
    const auto path = (dir_ / ("vocab" + std::to_string(files_++) + ".gguf")).string();
    // EXPECT rather than ASSERT, because the fatal form returns without a value and load has to
    // return an int.
    EXPECT_TRUE(gguf_write_to_file(out, path.c_str(), false));
    gguf_free(out);
    gguf_init_params params{true, nullptr};
    gguf_context* in = gguf_init_from_file(path.c_str(), params);
    EXPECT_NE(in, nullptr);
    const int status = tok.load(in);
    // The context goes away before the caller uses the tokenizer, so tok must hold its own copies
    // of the texts; the tests rely on that.
    gguf_free(in);
    return status;
  }

  static bool logged(const std::string& text) {
    for (const auto& [level, line] : g_log)
      if (line == text) return true;
    return false;
  }

  vorsaline::testing::TempDir dir_;
  int files_ = 0;
};

void set_strings(gguf_context* ctx, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  for (const auto& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

// The GPT-2 byte alphabet, written out here independently of the engine.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> out;
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    // Bytes that print as a visible character keep their own code point; the other 68 are numbered
    // from 0x100 in byte order. The 33 bytes 0x00 to 0x20 come first, so space becomes 0x120, "Ġ".
    // 0xAD is left out of the kept ranges and takes the last number, 0x143.
    const bool kept = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    const int cp = kept ? b : 0x100 + extra++;
    std::string s;
    // Two UTF-8 bytes are enough, since the largest code point is 0x143; 0x120 becomes C4 A0.
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

// A byte-level vocabulary: the 256 alphabet characters, then the merged tokens.
struct ByteLevelVocab {
  // Starting with the alphabet in byte order makes a single-byte token's id its byte value, 'h'
  // being 104, and puts the first merged token at 256.
  std::vector<std::string> tokens = byte_alphabet();
  std::vector<std::string> merges;
  std::string pre = "qwen2";

  // A rule's rank is its position in merges and a token's id its position in tokens, so call order
  // decides both. add_token false leaves a rule whose result has no token. Returning *this allows
  // chained calls.
  ByteLevelVocab& merge(const std::string& left, const std::string& right, bool add_token = true) {
    merges.push_back(left + " " + right);
    if (add_token) tokens.push_back(left + right);
    return *this;
  }
  int id(const std::string& text) const {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i] == text) return static_cast<int>(i);
    return -1;
  }
  void write(gguf_context* ctx) const {
    gguf_set_val_str(ctx, "tokenizer.ggml.model", "gpt2");
    if (!pre.empty()) gguf_set_val_str(ctx, "tokenizer.ggml.pre", pre.c_str());
    set_strings(ctx, "tokenizer.ggml.tokens", tokens);
    if (!merges.empty()) set_strings(ctx, "tokenizer.ggml.merges", merges);
  }
};

// The two chains build "hello" as id 259 and "Ġworld" as id 264. Later rules join the results of
// earlier ones, and reordering them changes ranks and ids.
ByteLevelVocab greeting_vocab() {
  ByteLevelVocab v;
  v.merge("h", "e").merge("l", "l").merge("he", "ll").merge("hell", "o");
  v.merge("Ġ", "w").merge("Ġw", "o").merge("r", "l").merge("Ġwo", "rl").merge("Ġworl", "d");
  v.merge("Ð", "Ł");  // first byte pair of "П"
  return v;
}

TEST_F(TokenizerTest, ByteLevelEncodeAppliesMergesAndDecodesBack) {
  const ByteLevelVocab v = greeting_vocab();
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  EXPECT_EQ(tok.kind, VocabKind::byte_level);
  EXPECT_TRUE(tok.can_encode());
  std::vector<std::int32_t> ids;
  // In "hello", h+e has rank 0 and joins first, then l+l, then he+ll, then hell+o, ending in one
  // token. The space before "world" belongs to the second piece and appears as Ġ.
  ASSERT_EQ(tok.encode("hello world", ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{v.id("hello"), v.id("Ġworld")}));
  EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), "hello world");
  ASSERT_EQ(tok.encode("hell", ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{v.id("hell")}));
  EXPECT_TRUE(g_log.empty()) << g_log.front().second;
}

// The vocabulary has merges for little of this text, so nearly all of it travels as single-byte
// tokens. The round trip works because the alphabet has a token for all 256 byte values.
TEST_F(TokenizerTest, MultilingualTextRoundTrips) {
  const ByteLevelVocab v = greeting_vocab();
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  const char* texts[] = {
      "Größe, café, naïve résumé — déjà vu!",
      "Привет, мир! Съешь же ещё этих мягких булок.",
      "中文测试：你好，世界。日本語のテキスト、한국어",
      "emoji 😀👍🏽 family 👨‍👩‍👧 flags 🇩🇪",
      "tabs\tand\r\nnew lines\n\n  spaces   and 12345 digits, don't 'LL",
      "\x01\x7F control bytes and a NUL-free ending ",
  };
  for (const char* text : texts) {
    std::vector<std::int32_t> ids;
    ASSERT_EQ(tok.encode(text, ids), 0) << text;
    for (auto id : ids) ASSERT_TRUE(id >= 0 && id < static_cast<int>(tok.tokens.size())) << text;
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), text);
  }
  // Concurrent sessions may encode and decode on one tokenizer.
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (const char* text : texts) {
        std::vector<std::int32_t> ids;
        if (tok.encode(text, ids) != 0 || tok.decode(ids.data(), static_cast<int>(ids.size())) != text) ++failures;
      }
    });
  // Destroying a jthread joins it, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

// In the first case "abc" holds a+b and b+c, and b+c goes first because it is rule 0, though it
// lies further right. In "aaaaa" the equal pairs join from the left into aa aa a, and then rule 1
// makes aaaa a.
TEST_F(TokenizerTest, LowerRankMergesFirstAndTiesGoLeft) {
  const struct {
    std::vector<std::pair<std::string, std::string>> merges;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {{{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
      {{{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
      {{{"a", "a"}}, "aaa", {"aa", "a"}},
      {{{"a", "a"}, {"aa", "aa"}}, "aaaaa", {"aaaa", "a"}},
      {{{"x", "y"}, {"xy", "z"}}, "xyzq", {"xyz", "q"}},
  };
  for (const auto& c : cases) {
    ByteLevelVocab v;
    for (const auto& [l, r] : c.merges) v.merge(l, r);
    Tokenizer tok;
    ASSERT_EQ(load([&](gguf_context* g) { v.write(g); }, tok), 0);
    std::vector<std::int32_t> ids, want;
    for (const auto& w : c.want) want.push_back(v.id(w));
    ASSERT_EQ(tok.encode(c.text, ids), 0) << c.text;
    EXPECT_EQ(ids, want) << c.text;
  }
}

TEST_F(TokenizerTest, ByteFallback) {
  // A merge whose result is no token falls back to the characters it joined.
  ByteLevelVocab v;
  // The rule joins x and y, but the lookup of "xy" finds no token, so the piece is emitted as ids
  // 120 and 121.
  v.merge("x", "y", false);
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  std::vector<std::int32_t> ids;
  ASSERT_EQ(tok.encode("xy", ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{v.id("x"), v.id("y")}));

  // A character missing from the vocabulary fails the encode, keeping the ids before it.
  ByteLevelVocab holes;
  holes.merge("a", "b");
  holes.tokens[0xC3] = "<removed>";  // "é" is C3 A9; its first byte's character is "Ã"
  Tokenizer partial;
  ASSERT_EQ(load([&](gguf_context* c) { holes.write(c); }, partial), 0);
  // The pieces are "ab" and " é". The ids of "ab" and of the space's Ġ are written before Ã fails,
  // so the caller gets status 4 together with a partial id list.
  EXPECT_EQ(partial.encode("ab é", ids), 4);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{holes.id("ab"), holes.id("Ġ")}));
  EXPECT_TRUE(logged("tokenizer.encode: byte-fallback piece not in vocab (\"Ã\")"));
}

TEST_F(TokenizerTest, DecodeSkipsUnknownIdsAndKeepsControlTokens) {
  ByteLevelVocab v = greeting_vocab();
  v.tokens.push_back("<|endoftext|>");
  // The list has one entry per token. The final 3 is what makes is_control true for the last
  // token; the 1s leave it false.
  std::vector<std::int32_t> types(v.tokens.size(), 1);
  types.back() = 3;
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) {
              v.write(c);
              gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
            }, tok), 0);
  const int end = static_cast<int>(v.tokens.size()) - 1;
  // Mixes two valid ids with -1, 99999 and the first id past the end; the three bad ones add
  // nothing and do not stop the decode.
  const std::vector<std::int32_t> ids = {-1, v.id("hello"), 99999, end, static_cast<int>(v.tokens.size())};
  EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), "hello<|endoftext|>");
  EXPECT_TRUE(tok.is_control(end));
  EXPECT_FALSE(tok.is_control(v.id("hello")));
  EXPECT_FALSE(tok.is_control(-1));
  EXPECT_FALSE(tok.is_control(end + 1));
  EXPECT_EQ(tok.decode(nullptr, 3), "");
  EXPECT_EQ(tok.decode(ids.data(), 0), "");
  const std::int32_t outside[] = {-5, 1 << 30};
  EXPECT_EQ(tok.decode(outside, 2), "");
  EXPECT_EQ(tok.token_text(-1), "");
  EXPECT_EQ(tok.token_text(end), "<|endoftext|>");
  EXPECT_EQ(tok.token_text(end + 1), "");

  // A character outside the byte alphabet, or a broken sequence, keeps its bytes.
  ByteLevelVocab odd;
  odd.tokens.push_back("Ġword");
  odd.tokens.push_back("中");
  odd.tokens.push_back("a\xC3");
  Tokenizer t2;
  ASSERT_EQ(load([&](gguf_context* c) { odd.write(c); }, t2), 0);
  // These are the three tokens added after the alphabet. Ġ maps back to a space, 中 stands for no
  // byte in the alphabet and stays as its UTF-8, and the lone C3 after "a" is passed through.
  const std::int32_t words[] = {256, 257, 258};
  EXPECT_EQ(t2.decode(words, 3), " word中a\xC3");
}

TEST_F(TokenizerTest, PieceVocabularyDecodesButDoesNotEncode) {
  // E2 96 81 decodes to a space at the start of a token and in the middle. <0x21> is the byte for
  // "!", and <0x4a> shows that lower-case hex is accepted, giving "J". <0xZZ> is not hex and stays
  // as written.
  const std::vector<std::string> tokens = {"<unk>", "\xE2\x96\x81hello", "<0x21>", "<0xZZ>", "<0x4a>", "w\xE2\x96\x81x"};
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) {
              gguf_set_val_str(c, "tokenizer.ggml.model", "unigram");
              set_strings(c, "tokenizer.ggml.tokens", tokens);
              gguf_set_val_u32(c, "tokenizer.ggml.unknown_token_id", 0);
            }, tok), 0);
  EXPECT_EQ(tok.kind, VocabKind::pieces);
  EXPECT_EQ(tok.unknown_token_id, 0);
  const std::int32_t ids[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(tok.decode(ids, 5), " hello!<0xZZ>Jw x");
  // The 7 shows that a refused encode still empties the output.
  std::vector<std::int32_t> out = {7};
  EXPECT_EQ(tok.encode("hello", out), 2);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(tok.can_encode());
}

TEST_F(TokenizerTest, RawByteVocabularyMergesByTokenId) {
  std::vector<std::string> vocab;
  // The count-and-character form is needed for byte 0, which as a C string would be empty. Ids 0
  // to 255 equal the byte values.
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  vocab.insert(vocab.end(), {"he", "th", "the", " the", " c", "at", "ca"});
  Tokenizer tok;
  ASSERT_EQ(tok.load_from_vocab(vocab, -1, 256, 257, -1), 0);
  EXPECT_EQ(tok.kind, VocabKind::raw_bytes);
  EXPECT_TRUE(tok.can_encode());
  std::vector<std::int32_t> ids;
  ASSERT_EQ(tok.encode("the cat", ids), 0);
  // A pair's rank is its token's id: "he" (256) joins before "th", then "t" + "he" makes "the";
  // " c" (260) and "at" (261) win over "ca" (262). Pieces never merge across: " the" stays out.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{258, 260, 261}));
  for (const char* text : {"Größe 😀 中文", "Привет\n\tмир 123", "\x00\xFF\x80 raw"}) {
    ASSERT_EQ(tok.encode(text, ids), 0) << text;
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), text);
  }
  EXPECT_EQ(tok.encode("", ids), 0);
  EXPECT_TRUE(ids.empty());

  // A byte that is no token fails the encode after the ids before it.
  std::vector<std::string> ascii;
  for (int b = 0; b < 128; ++b) ascii.emplace_back(1, static_cast<char>(b));
  Tokenizer narrow;
  ASSERT_EQ(narrow.load_from_vocab(ascii, -1, -1, -1, -1), 0);
  // "é" starts with C3, beyond the 128 tokens, so the ids stop after the space. With one token per
  // byte, the character literals below are the ids.
  EXPECT_EQ(narrow.encode("ok é", ids), 4);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{'o', 'k', ' '}));
  EXPECT_TRUE(logged("tokenizer.encode: byte 0xC3 not in vocab"));

  EXPECT_EQ(narrow.load_from_vocab({}, -1, -1, -1, -1), 1);
  EXPECT_EQ(Tokenizer().load_from_vocab(ascii, -1, 128, -1, -1), 1) << "bos id outside the vocabulary";
}

// The default split passes the load and is refused at encode time. With gpt2, "ab ba" splits into
// "ab" and " ba"; the second has no matching pair token, so it becomes space, b, a: 3, 1, 0.
TEST_F(TokenizerTest, CharModelFromGgufNeedsTheGpt2Split) {
  const std::vector<std::string> tokens = {"a", "b", "ab", " "};
  Tokenizer defaulted, gpt2;
  ASSERT_EQ(load([&](gguf_context* c) {
              gguf_set_val_str(c, "tokenizer.ggml.model", "char");
              set_strings(c, "tokenizer.ggml.tokens", tokens);
            }, defaulted), 0);
  EXPECT_EQ(defaulted.pre, "qwen2");
  std::vector<std::int32_t> ids;
  EXPECT_EQ(defaulted.encode("ab", ids), 1);
  EXPECT_TRUE(logged("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));
  ASSERT_EQ(load([&](gguf_context* c) {
              gguf_set_val_str(c, "tokenizer.ggml.model", "char");
              gguf_set_val_str(c, "tokenizer.ggml.pre", "gpt2");
              set_strings(c, "tokenizer.ggml.tokens", tokens);
            }, gpt2), 0);
  ASSERT_EQ(gpt2.encode("ab ba", ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 3, 1, 0}));
}

TEST_F(TokenizerTest, PreTokenizerChoiceAndFallbackWarning) {
  ByteLevelVocab v;
  // The merges reveal the split. qwen2 cuts digits one by one, leaving nothing to join. granite
  // gives "123" and "45", and gpt2 keeps "12345" whole, yet both end as 123, 4, 5, because no rule
  // goes beyond "123".
  v.merge("1", "2").merge("12", "3");
  struct Case {
    std::string pre;
    std::vector<std::string> want;  // the token texts of "12345"
    bool warns;
  };
  const Case cases[] = {
      {"", {"1", "2", "3", "4", "5"}, false},  // key absent: qwen2, silently
      {"qwen2", {"1", "2", "3", "4", "5"}, false},
      {"granite", {"123", "4", "5"}, false},
      {"gpt2", {"123", "4", "5"}, false},
      {"llama-bpe", {"1", "2", "3", "4", "5"}, true},
  };
  for (const auto& c : cases) {
    ByteLevelVocab with = v;
    with.pre = c.pre;
    Tokenizer tok;
    ASSERT_EQ(load([&](gguf_context* g) { with.write(g); }, tok), 0);
    // Two calls show that the warning comes with each encode on an unknown name and is not limited
    // to the first.
    for (int call = 0; call < 2; ++call) {
      g_log.clear();
      std::vector<std::int32_t> ids, want;
      ASSERT_EQ(tok.encode("12345", ids), 0);
      for (const auto& w : c.want) want.push_back(v.id(w));
      EXPECT_EQ(ids, want) << c.pre;
      if (c.warns) {
        ASSERT_EQ(g_log.size(), 1u) << c.pre << " call " << call;
        EXPECT_EQ(g_log[0].first, 2);
        EXPECT_EQ(g_log[0].second, "tokenizer.encode: unknown tokenizer.ggml.pre \"" + c.pre + "\"; falling back to qwen2");
      } else {
        EXPECT_TRUE(g_log.empty()) << c.pre;
      }
    }
  }
}

TEST_F(TokenizerTest, LoadErrors) {
  const ByteLevelVocab v = greeting_vocab();
  // Length and type are broken separately: short_scores has the right type, while the other two
  // have the right length, so a failing scores or types case has one cause.
  const std::vector<float> short_scores(3, 0.0f);
  const std::vector<std::int32_t> wrong_scores(v.tokens.size(), 0);
  const std::vector<float> float_types(v.tokens.size(), 1.0f);
  const struct {
    const char* name;
    std::function<void(gguf_context*)> fill;
    int status;
  } cases[] = {
      {"no model key", [&](gguf_context* c) { set_strings(c, "tokenizer.ggml.tokens", v.tokens); }, 4},
      {"model of the wrong type", [&](gguf_context* c) {
         gguf_set_val_u32(c, "tokenizer.ggml.model", 1);
         set_strings(c, "tokenizer.ggml.tokens", v.tokens);
       }, 4},
      {"unknown model", [&](gguf_context* c) {
         gguf_set_val_str(c, "tokenizer.ggml.model", "wordpiece");
         set_strings(c, "tokenizer.ggml.tokens", v.tokens);
       }, 2},
      {"no tokens", [&](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.model", "gpt2"); }, 4},
      {"empty token list", [&](gguf_context* c) {
         gguf_set_val_str(c, "tokenizer.ggml.model", "gpt2");
         set_strings(c, "tokenizer.ggml.tokens", {});
       }, 4},
      {"tokens not strings", [&](gguf_context* c) {
         gguf_set_val_str(c, "tokenizer.ggml.model", "gpt2");
         gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, wrong_scores.data(), wrong_scores.size());
       }, 4},
      {"pre of the wrong type", [&](gguf_context* c) {
         v.write(c);
         // write has already set this key as a string; setting it again replaces the entry, so the
         // order matters.
         gguf_set_val_i32(c, "tokenizer.ggml.pre", 2);
       }, 4},
      {"scores of the wrong length", [&](gguf_context* c) {
         v.write(c);
         gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, short_scores.data(), short_scores.size());
       }, 4},
      {"scores of the wrong type", [&](gguf_context* c) {
         v.write(c);
         gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_INT32, wrong_scores.data(), wrong_scores.size());
       }, 4},
      {"token types of the wrong type", [&](gguf_context* c) {
         v.write(c);
         gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, float_types.data(), float_types.size());
       }, 4},
      {"merges not strings", [&](gguf_context* c) {
         v.write(c);
         gguf_set_val_str(c, "tokenizer.ggml.merges", "h e");
       }, 4},
      {"special id of the wrong type", [&](gguf_context* c) {
         v.write(c);
         gguf_set_val_f32(c, "tokenizer.ggml.eos_token_id", 1.0f);
       }, 4},
  };
  for (const auto& c : cases) {
    Tokenizer tok;
    EXPECT_EQ(load(c.fill, tok), c.status) << c.name;
  }
  EXPECT_EQ(Tokenizer().load(nullptr), 1);
}

TEST_F(TokenizerTest, MergeRulesNeedASpaceAfterTheirFirstCharacter) {
  ByteLevelVocab v;
  // The rules around it are valid, so the one without a separator fails the whole load; the
  // message counts from 0.
  v.merges = {"a b", "abc", "c d"};
  Tokenizer tok;
  EXPECT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 4);
  EXPECT_TRUE(logged("tokenizer.load: merge 1 has no space separator: \"abc\""));
  // The split falls at the first space after the first character: " a b" parts into " a" and "b",
  // and "a b c" into "a" and "b c". The same tokenizer is loaded again, and "a b" now has rank 1,
  // so the failed load's rank 0 does not linger.
  v.merges = {" a b", "a b", "a b c"};
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  EXPECT_EQ(tok.merges.at(std::string(" a") + '\x1F' + "b"), 0);  // a leading space stays with the left part
  EXPECT_EQ(tok.merges.at(std::string("a") + '\x1F' + "b"), 1);
  EXPECT_EQ(tok.merges.at(std::string("a") + '\x1F' + "b c"), 2);
  v.merges = {"a b", ""};
  EXPECT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 4);
  EXPECT_TRUE(logged("tokenizer.load: merge 1 has no space separator: \"\""));
}

TEST_F(TokenizerTest, SpecialIdsMustNameTokens) {
  const ByteLevelVocab v = greeting_vocab();
  const int n = static_cast<int>(v.tokens.size());
  // Valid ids run from 0 to n - 1, so n itself is refused. The unsigned 0xFFFFFFFF is reported as
  // 2147483647, the largest int32; wrapped to -1 it would equal the value of an absent key. The -2
  // shows that a negative id in the file is refused too.
  const struct {
    const char* key;
    std::function<void(gguf_context*, const char*)> set;
    int status;
    std::string message;
  } cases[] = {
      {"tokenizer.ggml.bos_token_id", [&](gguf_context* c, const char* k) { gguf_set_val_i32(c, k, n - 1); }, 0, ""},
      {"tokenizer.ggml.eos_token_id", [&](gguf_context* c, const char* k) { gguf_set_val_u32(c, k, 5); }, 0, ""},
      {"tokenizer.ggml.eos_token_id", [&](gguf_context* c, const char* k) { gguf_set_val_i32(c, k, n); }, 4,
       "tokenizer.load: eos_token_id " + std::to_string(n) + " is outside the vocabulary of " + std::to_string(n) + " tokens"},
      {"tokenizer.ggml.blank_token_id", [&](gguf_context* c, const char* k) { gguf_set_val_u32(c, k, 0xFFFFFFFFu); }, 4,
       "tokenizer.load: blank_token_id 2147483647 is outside the vocabulary of " + std::to_string(n) + " tokens"},
      {"tokenizer.ggml.unknown_token_id", [&](gguf_context* c, const char* k) { gguf_set_val_i32(c, k, -2); }, 4,
       "tokenizer.load: unknown_token_id -2 is outside the vocabulary of " + std::to_string(n) + " tokens"},
  };
  for (const auto& c : cases) {
    g_log.clear();
    Tokenizer tok;
    EXPECT_EQ(load([&](gguf_context* g) {
                v.write(g);
                c.set(g, c.key);
              }, tok), c.status) << c.key;
    if (!c.message.empty()) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
  Tokenizer absent;
  ASSERT_EQ(load([&](gguf_context* g) { v.write(g); }, absent), 0);
  EXPECT_EQ(absent.bos_token_id, -1);
  EXPECT_EQ(absent.eos_token_id, -1);
  EXPECT_EQ(absent.unknown_token_id, -1);
  EXPECT_EQ(absent.blank_token_id, -1);
}

TEST_F(TokenizerTest, EncodeRefusalsAndEmptyText) {
  // The load succeeds without merges, and encode is the call that refuses, so callers can ask
  // can_encode first.
  ByteLevelVocab no_merges;
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { no_merges.write(c); }, tok), 0);
  EXPECT_FALSE(tok.can_encode());
  std::vector<std::int32_t> ids;
  EXPECT_EQ(tok.encode("hi", ids), 4);
  EXPECT_TRUE(logged("tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"));

  const ByteLevelVocab v = greeting_vocab();
  Tokenizer full;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, full), 0);
  ids = {1, 2};
  EXPECT_EQ(full.encode("", ids), 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_THROW(full.encode("bad \xC3", ids), std::invalid_argument);
}

TEST_F(TokenizerTest, FindTokenPrefersTheVocabulary) {
  const ByteLevelVocab v = greeting_vocab();
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  // "hello" is already token 259, so its registration under 900 does not win. Among registered
  // texts the later call replaces the earlier, so "<|en|>" answers 902.
  tok.add_token("hello", 900);
  tok.add_token("<|en|>", 901);
  tok.add_token("<|en|>", 902);
  EXPECT_EQ(tok.find_token("hello"), v.id("hello"));
  EXPECT_EQ(tok.find_token("<|en|>"), 902);
  EXPECT_EQ(tok.find_token("<|fr|>"), -1);
  // Registered texts are not recognised by encode: they are split like other text.
  std::vector<std::int32_t> ids;
  ASSERT_EQ(tok.encode("<|en|>", ids), 0);
  EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), "<|en|>");
  // Ids 901 and 902 lie past the vocabulary, so this bound proves that encode did not use them.
  for (auto id : ids) EXPECT_LT(id, static_cast<int>(v.tokens.size()));
}

TEST_F(TokenizerTest, DuplicateTokenTextsResolveToTheLowestId) {
  ByteLevelVocab v;
  v.merge("a", "b");
  // merge gave "ab" id 256; this second copy is id 257 and must not be found.
  v.tokens.push_back("ab");
  Tokenizer tok;
  ASSERT_EQ(load([&](gguf_context* c) { v.write(c); }, tok), 0);
  EXPECT_EQ(tok.find_token("ab"), 256);
  std::vector<std::int32_t> ids;
  ASSERT_EQ(tok.encode("ab", ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{256}));
}

}  // namespace
}  // namespace engine_text_tokenizer_test
