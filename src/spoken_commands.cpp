/*
 * Turns editing phrases inside a dictated text into edits. The text is cut into alternating runs
 * of marks and other characters, and a run counts as a command when its folded form, letters and
 * digits alone, equals that of a whole table phrase; a phrase buried in a longer run stays as
 * words. apply_spoken_commands classifies the runs first and then builds the output from left to
 * right, so a command edits what was written before it. find_phrase_cuts supplies further run
 * boundaries where the speech model paused without a mark. The lookups share a phrase table and an
 * index derived from it, both built on first use.
 */
#include "src/spoken_commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/json_util.h"

namespace vorsaline::spoken_commands {
namespace {

namespace text = vorsaline::text;

constexpr std::string_view kVoiceControlJson =
#include "spoken_commands_voice_control.inc"
    ;

// One language's phrases, a list for each kind: several wordings may share a kind, as in the "ko"
// row, and an empty list adds nothing to the table.
struct BuiltInRow {
  const char* locale;
  std::vector<const char*> new_line, new_paragraph, scratch_that;
};

const std::vector<BuiltInRow>& built_in_rows() {
  static const std::vector<BuiltInRow> rows = {
      {"en", {"new line"}, {"new paragraph"}, {"scratch that"}},
      {"ar", {"سطر جديد"}, {"فقرة جديدة"}, {}},
      {"bg", {"нов ред"}, {"нов абзац"}, {}},
      {"ca", {"nova línia"}, {"paràgraf nou"}, {}},
      {"cs", {"nový řádek"}, {"nový odstavec"}, {}},
      {"da", {"ny linje"}, {"nyt afsnit"}, {}},
      {"de", {"neue Zeile"}, {"neuer Absatz"}, {}},
      {"es", {"nueva línea"}, {"nuevo párrafo"}, {}},
      {"fr", {"nouvelle ligne"}, {"nouveau paragraphe"}, {}},
      {"he", {"שורה חדשה"}, {"פסקה חדשה"}, {}},
      {"hi", {"नई पंक्ति"}, {"नया अनुच्छेद"}, {}},
      {"id", {"baris baru"}, {"paragraf baru"}, {}},
      {"it", {"nuova riga"}, {"nuovo paragrafo"}, {}},
      {"ja", {"次の行"}, {"次の段落"}, {}},
      {"ko", {"줄 바꿈", "새로운 선"}, {"새로운 단락", "문단 바꿈", "새 문단"}, {}},
      {"nl", {"nieuwe regel"}, {"nieuwe alinea"}, {}},
      {"pl", {"nowy wiersz"}, {"nowy akapit"}, {}},
      {"pt", {"nova linha"}, {"novo parágrafo"}, {}},
      {"ru", {"новая строка"}, {"новый абзац"}, {}},
      {"sv", {"ny rad"}, {"nytt stycke"}, {}},
      {"tr", {"yeni satır"}, {"yeni paragraf"}, {}},
      {"uk", {"новий рядок"}, {"новий абзац"}, {}},
      {"vi", {"dòng mới"}, {"đoạn mới"}, {}},
      {"zh", {"换行"}, {"新段落"}, {}},
      {"zh-TW", {"換行"}, {"新增段落"}, {}},
  };
  return rows;
}

// Ends the process. The document is compiled in, so running again could not give a different
// result.
[[noreturn]] void broken_document() {
  std::fputs("spoken_commands_voice_control.json built into this program is not a phrase document\n", stderr);
  std::abort();
}

// Lays the table out in two blocks, the built-in rows first. built_in_command_words returns a
// prefix of this table, so nothing may be inserted ahead of or between the built-in rows without
// changing its count as well.
std::vector<CommandPhrase> build_table() {
  std::vector<CommandPhrase> table;
  for (const auto& row : built_in_rows()) {
    for (const char* p : row.new_line) table.push_back({row.locale, p, CommandKind::NewLine});
    for (const char* p : row.new_paragraph) table.push_back({row.locale, p, CommandKind::NewParagraph});
    for (const char* p : row.scratch_that) table.push_back({row.locale, p, CommandKind::ScratchThat});
  }
  // The document's locales come out of the JSON object in ascending byte order ("zh" before "zh-TW").
  auto doc = parse_json(kVoiceControlJson);
  if (!doc || !doc->is_object() || !doc->contains("phrases") || !(*doc)["phrases"].is_object()) broken_document();
  for (const auto& [locale, phrases] : (*doc)["phrases"].items()) {
    if (!phrases.is_array()) broken_document();
    for (const auto& p : phrases) {
      if (!p.is_string()) broken_document();
      // Phrases from the document are entered as ScratchThat whatever their locale; the document
      // has no field for another kind.
      table.push_back({locale, p.get<std::string>(), CommandKind::ScratchThat});
    }
  }
  return table;
}

// Lookup form of the table. The locale is dropped here, so a phrase of one language is recognised
// in a take of another.
struct CommandIndex {
  std::unordered_map<std::string, CommandKind> kinds;
  std::size_t longest_key = 0;  // in bytes; a longer fold cannot be a command
};

const CommandIndex& command_index() {
  static const CommandIndex index = [] {
    CommandIndex built;
    // A later row replaces an earlier one that folds alike.
    for (const auto& row : load_command_words()) {
      // Keys are made with the same folding that command_kind applies to its input; the two must
      // stay alike or lookups would miss.
      std::string key = fold(row.phrase);
      // Measured before the move on the next line empties the key.
      built.longest_key = std::max(built.longest_key, key.size());
      built.kinds.insert_or_assign(std::move(key), row.kind);
    }
    return built;
  }();
  return index;
}

// Folds into out, giving up once the key grows past limit bytes.
bool fold_into(std::string_view input, std::string& out, std::size_t limit) {
  std::size_t i = 0;
  while (i < input.size()) {
    const char32_t c = text::next_code_point(input, i);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
    } else if (text::is_alphanumeric(c)) {
      // Full lower-casing can turn one character into several, hence the loop.
      for (char32_t l : text::lower_full(c)) text::append_utf8(out, l);
    }
    // Checked after each character, so a long run of dictation is given up soon after it outgrows
    // the longest command instead of being folded to its end.
    if (out.size() > limit) return false;
  }
  return true;
}

// The marks removed in front of a spoken break. Other marks, such as a full stop, stay in place
// before the line feed.
bool is_comma(char32_t c) { return c == U',' || c == U'\u060C' || c == U'\u3001' || c == U'\uFF0C'; }

// Ends a sentence whatever follows it.
bool is_hard_sentence_end(char32_t c) {
  return c == U'\n' || c == U'\u061F' || c == U'\u06D4' || c == U'\u0964' || c == U'\u3002' || c == U'\uFF01' ||
         c == U'\uFF1F';
}

// Ends a sentence when white space follows.
bool is_soft_sentence_end(char32_t c) { return c == U'!' || c == U'.' || c == U'?' || c == U'\u2026'; }

// Text after a command joins these without a space.
bool joins_without_space(char32_t c) { return text::is_white_space(c) || is_hard_sentence_end(c); }

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0; }

bool is_uppercase(char32_t c) { return (c >= 'A' && c <= 'Z') || text::is_uppercase(c); }

// The code point that ends at byte end, and the offset where it starts.
char32_t code_point_before(std::string_view s, std::size_t end, std::size_t& start) {
  // Needs end > 0. Steps back over continuation bytes (10xxxxxx) to at most four bytes in all, the
  // longest UTF-8 sequence, then decodes forward to check that the character found really finishes
  // at end.
  start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  const char32_t c = text::next_code_point(s, i);
  if (i != end) {
    // Ill-formed bytes: take the last one alone, the way the forward walk reads them.
    start = end - 1;
    return 0xFFFD;
  }
  return c;
}

std::optional<char32_t> last_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  return code_point_before(s, s.size(), start);
}

void trim_trailing_spaces_and_tabs(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// Drops trailing characters matching pred; true when any went.
template <class Pred>
bool trim_trailing(std::string& s, Pred pred) {
  // Works on whole code points, so a multi-byte mark such as "、" is removed entirely and never cut
  // in half.
  bool any = false;
  while (!s.empty()) {
    std::size_t start = 0;
    if (!pred(code_point_before(s, s.size(), start))) break;
    s.resize(start);
    any = true;
  }
  return any;
}

std::string_view trim_leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_leading_white_space(s);
  while (!s.empty()) {
    std::size_t start = 0;
    if (!text::is_white_space(code_point_before(s, s.size(), start))) break;
    s = s.substr(0, start);
  }
  return s;
}

bool is_blank(std::string_view s) { return trim_leading_white_space(s).empty(); }

// The length of s up to and including its last sentence end; 0 when it has none. Walks back from
// the end, so a scratch costs the length of the sentence it removes, not of the whole take.
std::size_t last_sentence_end(std::string_view s) {
  // A soft end counts only with white space behind it: in "One. Two 3.5" the point in 3.5 is
  // passed over and the result is 4, the length of "One.". A soft mark as the very last character
  // has nothing after it and does not count either.
  std::size_t end = s.size();
  std::optional<char32_t> after;  // the character that follows the one at end
  while (end > 0) {
    std::size_t start = 0;
    const char32_t c = code_point_before(s, end, start);
    if (is_hard_sentence_end(c) || (is_soft_sentence_end(c) && after && text::is_white_space(*after))) return end;
    after = c;
    end = start;
  }
  return 0;
}

// The first letter decides; digits, marks and spaces before it are skipped. A text without
// letters, or one that begins in a script without case, gives false.
bool starts_upper_case(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_code_point(s, i);
    if (is_ascii_letter(c) || text::is_alphabetic(c)) return is_uppercase(c);
  }
  return false;
}

// Needs a segment that is not empty and has no leading white space, since its first character is
// the one that may be capitalised. A line feed at the end of out makes the joining space
// unnecessary, as does an empty out.
void append_after_command(std::string& out, std::string_view segment, bool capitalise) {
  if (!out.empty() && !joins_without_space(*last_code_point(out))) out.push_back(' ');
  std::size_t i = 0;
  const char32_t first = text::next_code_point(segment, i);
  if (capitalise && is_lowercase(first)) {
    // Upper-casing works on a string because one letter can become several.
    out += text::to_upper(segment.substr(0, i));
    out.append(segment.substr(i));
  } else {
    out.append(segment);
  }
}

}  // namespace

bool is_mark(char32_t c) {
  switch (c) {
    case U'\n': case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\u060C': case U'\u061B': case U'\u061F': case U'\u06D4': case U'\u0964': case U'\u2026':
    case U'\u3001': case U'\u3002': case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

// The segments are views into input, which must outlive them. Empty input gives no segments.
std::vector<Segment> split_segments(std::string_view input) {
  std::vector<Segment> out;
  std::size_t start = 0, i = 0;
  bool mark = false;
  while (i < input.size()) {
    const std::size_t at = i;
    const bool m = is_mark(text::next_code_point(input, i));
    // The first character sets the kind of the first run; without this, a text that opens with a
    // mark would produce an empty text run at the front.
    if (at == 0) {
      mark = m;
    } else if (m != mark) {
      out.push_back({mark ? SegmentKind::Mark : SegmentKind::Text, input.substr(start, at - start)});
      start = at;
      mark = m;
    }
  }
  if (start < input.size()) out.push_back({mark ? SegmentKind::Mark : SegmentKind::Text, input.substr(start)});
  return out;
}

std::vector<Segment> split_segments_at_cuts(std::string_view input, std::span<const std::size_t> cuts) {
  std::vector<Segment> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // The last test rejects an offset on a UTF-8 continuation byte. A skipped cut leaves from
    // unchanged, so the text around it stays in one piece.
    if (cut <= from || cut >= input.size() || (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) continue;
    auto piece = split_segments(input.substr(from, cut - from));
    out.insert(out.end(), piece.begin(), piece.end());
    // The empty mark keeps the runs on both sides separate and adds no characters to the output.
    // With a cut at 5, "hello new line" becomes "hello", an empty mark and " new line", which is
    // then recognised.
    out.push_back({SegmentKind::Mark, input.substr(cut, 0)});
    from = cut;
  }
  auto last = split_segments(input.substr(from));
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::string fold(std::string_view input) {
  std::string out;
  // No key can exceed npos, so the folding cannot stop early and its result needs no check.
  fold_into(input, out, std::string::npos);
  return out;
}

CommandKind command_kind(std::string_view input) {
  const CommandIndex& index = command_index();
  std::string key;
  // An empty key means the run held no letters or digits, such as the spaces between two marks.
  if (!fold_into(input, key, index.longest_key) || key.empty()) return CommandKind::None;
  auto found = index.kinds.find(key);
  return found == index.kinds.end() ? CommandKind::None : found->second;
}

// Looks at marks only, not at pauses. "Scratch that." gives ScratchThat, while "scratch that, new
// line" has two spoken runs and gives None.
CommandKind whole_take_command(std::string_view input) {
  std::optional<std::string_view> said;
  for (const Segment& s : split_segments(input)) {
    if (s.kind != SegmentKind::Text || is_blank(s.text)) continue;
    if (said) return CommandKind::None;
    said = s.text;
  }
  return said ? command_kind(*said) : CommandKind::None;
}

// Walks the text and the pieces side by side, with p at the end of the last piece matched. For
// "hello new line" and the pieces "hello" and " new line", the second is found at 6 and the cut
// recorded is 5, before the space.
std::vector<std::size_t> find_phrase_cuts(std::string_view input, const std::vector<std::string>& pieces) {
  std::vector<std::size_t> cuts;
  std::size_t p = 0;
  for (const std::string& raw : pieces) {
    const std::string_view piece = trim_white_space(raw);
    if (piece.empty()) continue;
    const std::size_t at = input.size() - trim_leading_white_space(input.substr(p)).size();
    // A single mismatch discards the cuts already found, because later offsets could no longer be
    // trusted to lie between pieces.
    if (input.substr(at, piece.size()) != piece) return {};
    // p is still 0 for the first piece that is not blank, and the start of the text is no
    // boundary.
    if (p != 0) cuts.push_back(p);
    p = at + piece.size();
  }
  // Text left over after the last piece also means that the two do not line up.
  if (!is_blank(input.substr(p))) return {};
  return cuts;
}

SpokenCommandsOutcome apply_spoken_commands(std::string_view input, std::span<const std::size_t> cuts) {
  const std::vector<Segment> segments = split_segments_at_cuts(input, cuts);
  // Runs parallel to segments; marks keep None.
  std::vector<CommandKind> kinds(segments.size(), CommandKind::None);
  bool any = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].kind != SegmentKind::Text) continue;
    kinds[i] = command_kind(segments[i].text);
    any = any || kinds[i] != CommandKind::None;
  }
  SpokenCommandsOutcome outcome;
  // Without a command the input comes back byte for byte, with its spacing untouched.
  if (!any) {
    outcome.text = std::string(input);
    return outcome;
  }
  // Taken from the whole input, so a take that begins in lower case keeps its words after a
  // command in lower case too.
  const bool capitalise = starts_upper_case(input);
  std::string& out = outcome.text;
  out.reserve(input.size());
  bool after_command = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.kind == SegmentKind::Mark) {
      out.append(segment.text);
      continue;
    }
    bool carried_out = false;
    if (kinds[i] == CommandKind::NewLine || kinds[i] == CommandKind::NewParagraph) {
      // Spaces are trimmed on both sides of the comma removal: "Hello , " loses its last space,
      // then the comma, then the space before it. Line feeds stay, so two "new line" commands in a
      // row give two line feeds.
      trim_trailing_spaces_and_tabs(out);
      trim_trailing(out, is_comma);
      trim_trailing_spaces_and_tabs(out);
      out += kinds[i] == CommandKind::NewLine ? "\n" : "\n\n";
      ++outcome.breaks;
      carried_out = true;
    } else if (kinds[i] == CommandKind::ScratchThat) {
      // The phrase is not carried out here and falls through to be written as ordinary words.
      if (is_blank(out)) {
        ++outcome.scratch_without_target;
      } else {
        // Removes marks and white space in any mixture, including breaks made by earlier commands.
        // The sentence's own full stop must go first, or last_sentence_end could stop at it and
        // remove nothing.
        for (bool trimmed = true; trimmed;) {
          trimmed = trim_trailing(out, text::is_white_space);
          // The call stands before the || so that it runs even when white space was already
          // trimmed.
          trimmed = trim_trailing(out, is_mark) || trimmed;
        }
        // "One. Two three" shrinks to "One."; with no earlier sentence end the length is 0 and
        // everything goes.
        out.resize(last_sentence_end(out));
        ++outcome.scratched;
        carried_out = true;
      }
    }
    if (carried_out) {
      // Swallows the mark that set the command off, so "Hello, new line, world" gives "Hello", a
      // line feed and "World" without a stray comma.
      if (i + 1 < segments.size() && segments[i + 1].kind == SegmentKind::Mark) ++i;
      after_command = true;
      continue;
    }
    if (!after_command) {
      out.append(segment.text);
      continue;
    }
    const std::string_view rest = trim_leading_white_space(segment.text);
    // A blank run leaves after_command set, so the next run with words still gets the spacing and
    // capital.
    if (rest.empty()) continue;
    append_after_command(out, rest, capitalise);
    after_command = false;
  }
  return outcome;
}

const std::vector<CommandPhrase>& load_command_words() {
  static const std::vector<CommandPhrase> table = build_table();
  return table;
}

std::span<const CommandPhrase> built_in_command_words() {
  // build_table puts them first.
  static const std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& row : built_in_rows()) n += row.new_line.size() + row.new_paragraph.size() + row.scratch_that.size();
    return n;
  }();
  return std::span(load_command_words()).first(count);
}

}  // namespace vorsaline::spoken_commands
