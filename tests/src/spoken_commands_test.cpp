// Spoken commands: the phrase table and its index, folding, segmentation with cuts, the cuts the
// model's pieces give, and carrying the commands out.
#include "src/spoken_commands.h"

#include <set>

#include <gtest/gtest.h>

namespace src_spoken_commands_test {
namespace {

using namespace vorsaline::spoken_commands;

// Only makes failure messages readable; the final "?" is for a value outside the enumerators.
const char* kind_name(CommandKind k) {
  switch (k) {
    case CommandKind::NewLine: return "new line";
    case CommandKind::NewParagraph: return "new paragraph";
    case CommandKind::ScratchThat: return "scratch that";
    case CommandKind::None: return "none";
  }
  return "?";
}

TEST(SpokenCommandsTable, BuiltInRowsThenVoiceControlRowsByAscendingLocale) {
  const auto& table = load_command_words();
  // 54 built-in rows (0 to 53) and 71 Voice Control rows (54 to 124). The fixed indexes below
  // depend on this split, so adding a phrase moves them.
  ASSERT_EQ(table.size(), 125u);
  EXPECT_EQ(&table, &load_command_words()) << "built once and shared";

  // Built-in: en's three, then each language's new line before its new paragraph, cells left to right.
  EXPECT_EQ(table[0].phrase, "new line");
  EXPECT_EQ(table[2].phrase, "scratch that");
  EXPECT_EQ(table[2].kind, CommandKind::ScratchThat);
  EXPECT_EQ(table[3].locale, "ar");
  EXPECT_EQ(table[3].kind, CommandKind::NewLine);
  std::vector<std::string> ko;
  // Runs over the whole table, so a Korean row in either block would show up. The list also shows
  // that one language may have several phrases for the same command, each in a row of its own.
  for (const auto& row : table)
    if (row.locale == "ko") ko.push_back(row.phrase);
  EXPECT_EQ(ko, (std::vector<std::string>{"줄 바꿈", "새로운 선", "새로운 단락", "문단 바꿈", "새 문단", "실행 취소", "실행 해제"}));
  EXPECT_EQ(table[53].locale, "zh-TW");
  EXPECT_EQ(table[53].phrase, "新增段落");

  // Voice Control: 71 undo phrases, all "scratch that", locales ascending, zh before zh-TW.
  EXPECT_EQ(table[54].locale, "ar");
  EXPECT_EQ(table[54].phrase, "تراجع عن ذلك");
  EXPECT_EQ(table.back().locale, "zh-TW");
  EXPECT_EQ(table.back().phrase, "還原此動作");
  std::set<std::string> locales;
  // Starts at the first row of the second block.
  for (std::size_t i = 54; i < table.size(); ++i) {
    EXPECT_EQ(table[i].kind, CommandKind::ScratchThat) << table[i].phrase;
    // Row 54 has no predecessor within its block: row 53 is "zh-TW" and row 54 is "ar", so
    // comparing those two would fail although both blocks are in order.
    if (i > 54) {
      // Equal neighbours are allowed, since 71 rows share 22 locales.
      EXPECT_LE(table[i - 1].locale, table[i].locale);
    }
    locales.insert(table[i].locale);
  }
  EXPECT_EQ(locales.size(), 22u);
  std::set<std::string> built_in;
  for (std::size_t i = 0; i < 54; ++i) built_in.insert(table[i].locale);
  EXPECT_EQ(built_in.size(), 25u);
}

TEST(SpokenCommandsTable, EveryPhraseIsRecognisedAsItsKindWithWhatSurroundsIt) {
  // Also guards the index against clashes: if two languages used the same folded phrase for
  // different commands, one of the two rows would come back with the wrong kind.
  for (const auto& row : load_command_words()) {
    // The bare phrase, then the phrase with spaces and a full stop, then with a tab, a hyphen and
    // an ellipsis; folding has to remove all of these.
    for (const std::string& said : {row.phrase, " " + row.phrase + ". ", "\t-" + row.phrase + "…"}) {
      EXPECT_EQ(command_kind(said), row.kind) << row.locale << ": \"" << said << "\" is " << kind_name(command_kind(said));
    }
  }
}

TEST(SpokenCommandsTable, CommandKindNeedsTheWholePhrase) {
  struct Case {
    const char* text;
    CommandKind kind;
  };
  // Text is compared after folding, so "Scratch-that" becomes "scratchthat" and "newline" equals
  // the folded "new line". The match covers all of the text: "new line new line" folds to
  // "newlinenewline", which is no phrase, and blank text folds to nothing and gives None.
  const Case cases[] = {
      {"Scratch-that", CommandKind::ScratchThat},
      {"SCRATCH THAT", CommandKind::ScratchThat},
      {"newline", CommandKind::NewLine},
      {"Neue Zeile", CommandKind::NewLine},
      {"NUEVO PÁRRAFO", CommandKind::NewParagraph},
      {"scratch the", CommandKind::None},
      {"scratch that now", CommandKind::None},
      {"new line new line", CommandKind::None},
      {"line", CommandKind::None},
      {"", CommandKind::None},
      {" \t ", CommandKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(command_kind(c.text), c.kind) << c.text;
}

TEST(SpokenCommandsFold, KeepsLettersAndDigitsLowerCasedAndDropsTheRest) {
  struct Case {
    const char* text;
    const char* folded;
  };
  // The result is not bound to the length of the input: "İ" takes two bytes and its folded form
  // three, so offsets into folded text cannot be used in the original. The combining dot it
  // produces is kept although it is neither letter nor digit. Digits of other scripts stay as they
  // are and are not turned into ASCII ones.
  const Case cases[] = {
      {" Scratch that", "scratchthat"},
      {"scratch-that!", "scratchthat"},
      {"don't", "dont"},
      {"ÅNGRA DET DÄR", "ångradetdär"},         // beyond ASCII: not byte-wise
      {"İ", "i\xCC\x87"},                        // full mapping: one character becomes two
      {"ẞ", "ß"},
      {"Ⅻ 12 ½", "ⅻ12½"},                       // Numeric characters beyond the ASCII digits
      {"新段落。", "新段落"},
      {"٣ سطر، جديد", "٣سطرجديد"},
      {"😀 ok ✓", "ok"},
      {"...!?", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text), c.folded) << c.text;
}

// Turns the segments into plain pairs with strings of their own, which can be compared with a
// literal list and printed on failure.
std::vector<std::pair<SegmentKind, std::string>> flat(const std::vector<Segment>& segments) {
  std::vector<std::pair<SegmentKind, std::string>> out;
  for (const auto& s : segments) out.emplace_back(s.kind, std::string(s.text));
  return out;
}

constexpr SegmentKind T = SegmentKind::Text;
constexpr SegmentKind M = SegmentKind::Mark;

TEST(SpokenCommandsSegments, AlternatingRunsOfMarksAndText) {
  using Flat = std::vector<std::pair<SegmentKind, std::string>>;
  // Empty text gives no segments at all, not one empty text segment.
  EXPECT_EQ(flat(split_segments("")), Flat{});
  EXPECT_EQ(flat(split_segments("Hello, world.")), (Flat{{T, "Hello"}, {M, ","}, {T, " world"}, {M, "."}}));
  // Neighbouring marks form a single segment, whatever their kinds.
  EXPECT_EQ(flat(split_segments("?!…")), (Flat{{M, "?!…"}}));
  EXPECT_EQ(flat(split_segments("一。二")), (Flat{{T, "一"}, {M, "。"}, {T, "二"}}));
  // Line feeds count as marks, while ordinary spaces stay with the text next to them, as in "b ".
  EXPECT_EQ(flat(split_segments("a\n\nb ")), (Flat{{T, "a"}, {M, "\n\n"}, {T, "b "}}));
  EXPECT_EQ(flat(split_segments("\xFF. x")), (Flat{{T, "\xFF"}, {M, "."}, {T, " x"}})) << "ill-formed bytes are text";
}

TEST(SpokenCommandsSegments, InvalidCutsAreIgnored) {
  using Flat = std::vector<std::pair<SegmentKind, std::string>>;
  // Byte offsets used below: "Hello" ends at 5, " new line" at 14 and " world" at 20, the end of
  // the text.
  const std::string text = "Hello new line world";  // 20 bytes
  const Flat uncut = {{T, text}};
  // A cut appears as an empty mark between two texts, so later steps can treat a pause like
  // punctuation without any character being added.
  const Flat at5 = {{T, "Hello"}, {M, ""}, {T, " new line world"}};
  struct Case {
    std::vector<std::size_t> cuts;
    Flat expected;
  };
  // A cut counts only if it lies inside the text and beyond the last accepted one. In {5, 3} the 3
  // is dropped, not sorted to the front; in {0, 5, 20, 99} both ends and the offset past the text
  // go, leaving 5.
  const Case cases[] = {
      {{}, uncut},
      {{5}, at5},
      {{5, 3}, at5},   // decreasing
      {{5, 5}, at5},   // repeated
      {{0, 5, 20, 99}, at5},  // outside the text
      {{5, 14}, {{T, "Hello"}, {M, ""}, {T, " new line"}, {M, ""}, {T, " world"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(split_segments_at_cuts(text, c.cuts)), c.expected) << ::testing::PrintToString(c.cuts);

  // "ö" takes bytes 2 and 3: a cut at 3 falls inside it.
  EXPECT_EQ(flat(split_segments_at_cuts("Größe neue Zeile", std::vector<std::size_t>{3})), (Flat{{T, "Größe neue Zeile"}}));
  // The bad cut does not spoil the good one after it: "ö" and "ß" take two bytes each, so "Größe"
  // ends at byte 7 and that cut is used.
  EXPECT_EQ(flat(split_segments_at_cuts("Größe neue Zeile", std::vector<std::size_t>{3, 7})),
            (Flat{{T, "Größe"}, {M, ""}, {T, " neue Zeile"}}));
  // A cut right after punctuation keeps both marks.
  EXPECT_EQ(flat(split_segments_at_cuts("Hi. new line", std::vector<std::size_t>{3})),
            (Flat{{T, "Hi"}, {M, "."}, {M, ""}, {T, " new line"}}));
}

TEST(SpokenCommandsCuts, ThePiecesOfTheModelMustLineUpWithTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
    std::vector<std::size_t> cuts;
  };
  // A cut is the byte offset where a piece ends, with the white space around the piece ignored. In
  // " Hello  new line " the word ends at 6, the blank piece adds nothing, and the last piece gives
  // no cut because it ends the text. The match is exact and all or nothing: a difference in case,
  // text left over or a piece too many drops every cut, including those already found.
  const Case cases[] = {
      {"two pieces", "Hello new line", {"Hello", "new line"}, {5}},
      {"white space around pieces, an empty piece", " Hello  new line ", {" Hello ", " ", "new line"}, {6}},
      {"three pieces", "Hello new line how are you", {"Hello", "new line", "how are you"}, {5, 14}},
      {"one piece", "Hello there", {"Hello there"}, {}},
      {"no pieces", "Hello", {}, {}},
      {"case differs", "Hello new line", {"hello", "new line"}, {}},
      {"text left over", "Hello new line more", {"Hello", "new line"}, {}},
      {"piece beyond the text", "Hello", {"Hello", "there"}, {}},
      // The clean-up collapsed a repeat across two pieces of the whole text ("to to"), so the
      // cleaned pieces no longer follow one another in it: no cuts at all, not wrong ones.
      {"cleaned text apart from its pieces",
       "We will go to the park new line then home",
       {"We will go to", "to the park", "new line", "then home"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_phrase_cuts(c.text, c.pieces), c.cuts) << c.name;
}

TEST(SpokenCommandsCuts, TextThatNoLongerLinesUpWithItsPiecesKeepsACommandSaidWithoutPunctuation) {
  const std::string cleaned = "We will go to the park new line then home";
  // After "We will go to" the next piece starts with "to", but the text continues with "the park",
  // so the match fails and cuts is empty.
  const auto cuts = find_phrase_cuts(cleaned, {"We will go to", "to the park", "new line", "then home"});
  // Without cuts or punctuation nothing sets "new line" apart, so the words stay in the text as
  // spoken.
  const auto outcome = apply_spoken_commands(cleaned, cuts);
  EXPECT_EQ(outcome.text, cleaned);
  EXPECT_EQ(outcome.breaks, 0u);
  // The same take lined up with its pieces has its break.
  const std::string raw = "We will go to to the park new line then home";
  // Here the pieces end at bytes 13, 25 and 34. The text between 25 and 34 is " new line", which
  // becomes the break, and the word after it gets a capital.
  EXPECT_EQ(apply_spoken_commands(raw, find_phrase_cuts(raw, {"We will go to", "to the park", "new line", "then home"})).text,
            "We will go to to the park\nThen home");
}

TEST(SpokenCommandsApply, Examples) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
    std::string expected;
    // breaks counts commands, not line feeds, so a new paragraph adds one. scratched counts the
    // sentences removed, and without_target the scratch commands that found nothing to remove and
    // were left in the text.
    std::size_t breaks, scratched, without_target;
  };
  // A break removes a comma before it but keeps a full stop: "Hello, new line" gives "Hello\n",
  // "Hello. New paragraph" gives "Hello.\n\n". Consecutive breaks add up, so a line and a
  // paragraph make three line feeds. A scratch goes back to the previous sentence end: from "One.
  // Two," only "One." remains. A second scratch takes the sentence before that, so "A b. C d. E
  // f." shrinks to "A b.". A break is no target, which is why the scratch in "New line. Scratch
  // that." remains as words.
  const Case cases[] = {
      {"commas go, capitalised after", "Hello, new line, how are you?", {}, "Hello\nHow are you?", 1, 0, 0},
      {"no capitals for a take in lower case", "hello, new line, how are you?", {}, "hello\nhow are you?", 1, 0, 0},
      {"the first letter decides, not the first character", "2 apples, new line, pears", {}, "2 apples\npears", 1, 0, 0},
      {"not set off", "Hello new line how are you", {}, "Hello new line how are you", 0, 0, 0},
      {"set off by the model's pauses", "Hello new line how are you", {"Hello", "new line", "how are you"},
       "Hello\nHow are you", 1, 0, 0},
      {"paragraph", "Hello. New paragraph. World", {}, "Hello.\n\nWorld", 1, 0, 0},
      {"a comma before a pause", "Dear Sam, \t new line thanks", {"Dear Sam,", "new line", "thanks"},
       "Dear Sam\nThanks", 1, 0, 0},
      {"full-width comma", "你好，换行，谢谢", {}, "你好\n谢谢", 1, 0, 0},
      {"Arabic comma", "مرحبا، سطر جديد، شكرا", {}, "مرحبا\nشكرا", 1, 0, 0},
      {"ideographic comma", "はい、次の行、どうも", {}, "はい\nどうも", 1, 0, 0},
      {"two commands apart by a mark", "Hello. New line. New paragraph. World", {}, "Hello.\n\n\nWorld", 2, 0, 0},
      {"two commands apart by a cut", "Hello new line new paragraph world",
       {"Hello", "new line", "new paragraph", "world"}, "Hello\n\n\nWorld", 2, 0, 0},
      {"a take that is only the command", "New line.", {}, "\n", 1, 0, 0},
      {"scratch the last sentence", "One. Two, scratch that.", {}, "One.", 0, 1, 0},
      {"no sentence end before it", "I like it. Scratch that. I love it.", {}, "I love it.", 0, 1, 0},
      {"nothing before it", "Scratch that, hello.", {}, "Scratch that, hello.", 0, 0, 1},
      {"a line feed ends a sentence", "First line.\nSecond line, scratch that.", {}, "First line.\n", 0, 1, 0},
      {"an ellipsis not followed by white space does not", "Wait…what. Scratch that.", {}, "", 0, 1, 0},
      {"a question mark followed by a space does", "Really? Yes. No, scratch that.", {}, "Really? Yes.", 0, 1, 0},
      {"joined after U+3002 without a space", "第一句。第二句。擦掉该内容。谢谢", {}, "第一句。谢谢", 0, 1, 0},
      {"joined after a full stop with one, capitalised", "One. Two. Scratch that. three", {}, "One. Three", 0, 1, 0},
      {"undo phrases work inside a take", "One. Two. Undo that. Three.", {}, "One. Three.", 0, 1, 0},
      {"scratch after a break", "Title. New line. Oops. Scratch that. Body", {}, "Title.\nBody", 1, 1, 0},
      {"two scratches", "A b. C d. E f. Scratch that. Scratch that. G", {}, "A b. G", 0, 2, 0},
      {"white space only after a command", "Hello. New line.  ", {}, "Hello.\n", 1, 0, 0},
      {"lone scratch after a break stays", "New line. Scratch that.", {}, "\nScratch that.", 1, 0, 1},
      {"no command at all", "Just a sentence, nothing more.", {}, "Just a sentence, nothing more.", 0, 0, 0},
      {"empty", "", {}, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Rows without pieces yield no cuts, so their commands have to be set off by punctuation
    // alone.
    const auto outcome = apply_spoken_commands(c.text, find_phrase_cuts(c.text, c.pieces));
    EXPECT_EQ(outcome.text, c.expected) << c.name;
    EXPECT_EQ(outcome.breaks, c.breaks) << c.name;
    EXPECT_EQ(outcome.scratched, c.scratched) << c.name;
    EXPECT_EQ(outcome.scratch_without_target, c.without_target) << c.name;
  }
}

TEST(SpokenCommandsApply, MalformedCutsAndBytesAreHarmless) {
  const std::string text = "Hello new line world";
  // Only 5 and 14 survive, which isolates " new line"; 3 goes backwards, the second 14 is a repeat
  // and 99 lies past the end.
  EXPECT_EQ(apply_spoken_commands(text, std::vector<std::size_t>{5, 3, 14, 14, 99}).text, "Hello\nWorld");
  // The broken sequence before the full stop is scratched like any other sentence, and the stray
  // byte after the command is passed through unchanged.
  EXPECT_EQ(apply_spoken_commands("\xE2\x80. Scratch that. \xFF ok", {}).text, "\xFF ok");
  // The unfinished lead byte must not swallow the comma after it, or the command would no longer
  // be set off.
  EXPECT_EQ(apply_spoken_commands("ok\xC3, new line", {}).text, "ok\xC3\n");
  // A cut after white space: the spaces and the tab before the comma go too.
  EXPECT_EQ(apply_spoken_commands("Dear Sam, \tnew line", std::vector<std::size_t>{11}).text, "Dear Sam\n");
}

TEST(SpokenCommandsWholeTake, OneCommandAndNothingElse) {
  struct Case {
    const char* text;
    CommandKind kind;
  };
  // Marks and white space around the command do not matter, even on both sides as in "... scratch
  // that ...". Any other words do: "Hello. Scratch that." contains a command but is not one as a
  // whole, so it gives None. A take of marks alone, such as "?!", has no words to match and gives
  // None too.
  const Case cases[] = {
      {"Undo that.", CommandKind::ScratchThat},
      {"Scratch that!", CommandKind::ScratchThat},
      {"  scratch that  ", CommandKind::ScratchThat},
      {"Das rückgängig machen.", CommandKind::ScratchThat},
      {"還原此動作。", CommandKind::ScratchThat},
      {"Отменить это!", CommandKind::ScratchThat},
      {"... scratch that ...", CommandKind::ScratchThat},
      {"New line.", CommandKind::NewLine},
      {"scratch that now", CommandKind::None},
      {"Hello. Scratch that.", CommandKind::None},
      {"Scratch that. Hello", CommandKind::None},
      {"", CommandKind::None},
      {"?!", CommandKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_take_command(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace src_spoken_commands_test
