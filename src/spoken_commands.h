#pragma once
// Spoken editing commands in a take: "new line", "new paragraph" and "scratch that" (with their
// counterparts in the languages of the phrase table) said on their own, set off by punctuation or by
// a pause of the speech model, become a line break, a paragraph break or the removal of the last
// sentence. A take that is nothing but "scratch that" is left to the caller, which takes the
// previous dictation back.
//
// The phrase table and its index are built once, at first use, and shared read-only by every thread;
// everything else is a pure function of its arguments.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::spoken_commands {

enum class CommandKind : std::uint8_t { NewLine = 0, NewParagraph = 1, ScratchThat = 2, None = 3 };

struct CommandPhrase {
  std::string locale;
  std::string phrase;
  CommandKind kind = CommandKind::None;
};

// A slice of the take: a run of mark characters (punctuation and line feeds; an empty mark is the
// hard boundary of a cut) or a run of anything else, spaces included.
enum class SegmentKind : std::uint8_t { Text, Mark };
struct Segment {
  SegmentKind kind = SegmentKind::Text;
  std::string_view text;

  bool operator==(const Segment&) const = default;
};

struct SpokenCommandsOutcome {
  std::string text;
  std::size_t breaks = 0;                  // line and paragraph breaks made
  std::size_t scratched = 0;               // sentences removed
  std::size_t scratch_without_target = 0;  // "scratch that" left as said: nothing came before it
};

// The marks that set a phrase off: line feed, the ASCII and full-width ! , . : ; ?, the ideographic
// comma and full stop, the Arabic comma, semicolon, question mark and full stop, the danda and "…".
bool is_mark(char32_t c);

// Maximal alternating runs of mark and text characters, covering the text in order.
std::vector<Segment> split_segments(std::string_view text);
// The same, with a hard boundary at each cut (a byte offset). Offsets that do not grow, lie outside
// the text or fall inside a character are ignored.
std::vector<Segment> split_segments_at_cuts(std::string_view text, std::span<const std::size_t> cuts);

// The match key of a phrase: its Alphabetic and Numeric characters, fully lower-cased; everything
// else dropped, so " Scratch-that" and "scratch that" meet.
std::string fold(std::string_view text);
CommandKind command_kind(std::string_view text);
// The kind of a take that is one command and nothing else but punctuation and white space.
CommandKind whole_take_command(std::string_view text);

// Where the model itself paused: the offsets between the pieces it delivered, when they line up
// with the text byte for byte; none at all when they do not.
std::vector<std::size_t> find_phrase_cuts(std::string_view text, const std::vector<std::string>& pieces);
SpokenCommandsOutcome apply_spoken_commands(std::string_view text, std::span<const std::size_t> cuts);

// The phrase table: the built-in rows, then the Voice Control undo phrases by ascending locale.
// Its order is what a lookup by language relies on (the first row of a kind wins).
const std::vector<CommandPhrase>& load_command_words();
// The built-in rows alone, in the same order: the words the settings page shows. The Voice
// Control phrases only serve recognition.
std::span<const CommandPhrase> built_in_command_words();

}  // namespace vorsaline::spoken_commands
