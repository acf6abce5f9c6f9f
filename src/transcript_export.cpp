/*
 * Renders a transcript as plain text, Markdown, SRT or WebVTT and writes it to a file, and
 * converts timed segments to and from JSON. render_transcript picks the format from the file name,
 * has render_content build the whole content in memory and only then writes it. The timed formats
 * take their segments from normalize_segments, which evens out white space and overlapping times,
 * and plain text does so too when a segment names a speaker. Several steps collect views into
 * segment texts, so the normalised list has to stay alive until the output is joined.
 */
#include "src/transcript_export.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/text.h"

namespace vorsaline {
namespace {

// U8_NEXT yields a negative value for ill-formed bytes; these count as part of a word, and next
// still moves past them.
bool is_space_at(std::string_view s, std::size_t i, std::size_t* next) {
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s.data(), pos, static_cast<std::int32_t>(s.size()), c);
  *next = static_cast<std::size_t>(pos);
  return c >= 0 && u_isUWhiteSpace(c);
}

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t next = 0;
    bool space = is_space_at(s, i, &next);
    if (space && in_word) {
      words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i = next;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives -1 for empty text and a negative value for ill-formed bytes at the end, neither of which
// ends_sentence matches.
UChar32 last_char(std::string_view s) {
  if (s.empty()) return -1;
  std::int32_t pos = static_cast<std::int32_t>(s.size());
  UChar32 c = 0;
  U8_PREV(s.data(), 0, pos, c);
  return c;
}

bool ends_sentence(std::string_view text) {
  switch (last_char(text)) {
    case 0x2E: case 0x21: case 0x3F: case 0x2026: case 0x3002: case 0xFF01: case 0xFF1F: return true;
    default: return false;
  }
}

// Rounds down to whole seconds and shows hours only when there are some: 65,000 gives "1:05" and
// 3,725,000 gives "1:02:05".
std::string paragraph_time(std::uint64_t ms) {
  std::uint64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
  if (hours == 0) return fmt::format("{}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

// SRT puts a comma before the milliseconds and WebVTT a point: 3,725,042 becomes "01:02:05,042" or
// "01:02:05.042".
std::string subtitle_time(std::uint64_t ms, char separator) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, separator,
                     ms % 1000);
}

std::string render_txt(std::string_view text, const std::vector<TimedSegment>& segments) {
  if (auto turns = transcript_export::speaker_turn_text(segments)) return *turns + "\n";
  return std::string(trim_unicode_space(text)) + "\n";
}

std::string render_md(std::string_view title, std::string_view text, const std::vector<TimedSegment>& segments) {
  std::string out;
  std::string_view heading = trim_unicode_space(title);
  if (!heading.empty()) out += fmt::format("# {}\n\n", heading);

  // A block under one time stamp; its texts are views into segs below.
  struct Paragraph {
    std::optional<std::string> speaker;
    std::uint64_t start = 0;
    std::vector<std::string_view> texts;
  };
  std::vector<Paragraph> paragraphs;
  std::optional<Paragraph> open;
  std::uint64_t previous_end = 0;
  // Held in a variable because the paragraphs point into its texts until the final join.
  auto segs = transcript_export::normalize_segments(segments);
  for (const auto& seg : segs) {
    if (open) {
      // Even normalised segments can start before the previous end: of two that both start at
      // 1000, the first ends at 1001. The test keeps the unsigned subtraction from wrapping to a
      // huge gap.
      std::uint64_t gap = seg.start_ms > previous_end ? seg.start_ms - previous_end : 0;
      // A pause of at least 8 seconds or a change of speaker begins a new paragraph.
      if (gap >= 8000 || seg.speaker != open->speaker) {
        paragraphs.push_back(std::move(*open));
        // Moving out of an optional leaves it engaged, so it must be reset for the next segment to
        // open a fresh paragraph.
        open.reset();
      }
    }
    if (!open) open = Paragraph{seg.speaker, seg.start_ms, {}};
    open->texts.push_back(seg.text);
    previous_end = seg.end_ms;
    // Long speech is broken at a sentence end once the paragraph spans 30 seconds. One that starts
    // at 5,000 may close with a segment ending at 35,000 or later; without final punctuation it
    // runs on.
    if (seg.end_ms >= open->start + 30'000 && ends_sentence(seg.text)) {
      paragraphs.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open) paragraphs.push_back(std::move(*open));

  // With no segment text to show, the plain text goes under the heading without times.
  if (paragraphs.empty()) return out + std::string(trim_unicode_space(text)) + "\n";
  for (const auto& p : paragraphs) {
    std::string body = join(p.texts, " ");
    if (p.speaker)
      out += fmt::format("**[{}] {}:** {}\n\n", paragraph_time(p.start), *p.speaker, body);
    else
      out += fmt::format("**[{}]** {}\n\n", paragraph_time(p.start), body);
  }
  return out;
}

// Blank segments are dropped before numbering, so the cue numbers run from 1 without gaps.
// Normalising also removes line feeds from the text, where an empty line would end a cue early.
std::string render_srt(const std::vector<TimedSegment>& segments) {
  std::string out;
  std::optional<std::string> previous_speaker;
  std::size_t number = 0;
  for (const auto& seg : transcript_export::normalize_segments(segments)) {
    // The name appears only where the speaker changes. A segment without a speaker clears
    // previous_speaker, so the next named one shows its name again.
    std::string payload = seg.speaker && seg.speaker != previous_speaker ? *seg.speaker + ": " + seg.text : seg.text;
    previous_speaker = seg.speaker;
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++number, subtitle_time(seg.start_ms, ','),
                       subtitle_time(seg.end_ms, ','), payload);
  }
  return out;
}

std::string render_vtt(const std::vector<TimedSegment>& segments) {
  std::string out = "WEBVTT\n\n";
  for (const auto& seg : transcript_export::normalize_segments(segments)) {
    std::string payload = seg.text;
    if (seg.speaker) {
      std::string voice;
      // These characters have a meaning in cue markup, and a ">" in the name would close the voice
      // tag early. "Speaker <1>" is written as "Speaker 1".
      for (char c : *seg.speaker)
        if (c != '&' && c != '<' && c != '>') voice += c;
      payload = "<v " + voice + ">" + seg.text;
    }
    out += fmt::format("{} --> {}\n{}\n\n", subtitle_time(seg.start_ms, '.'), subtitle_time(seg.end_ms, '.'), payload);
  }
  return out;
}

}  // namespace

// The argument carries no data; its type alone selects this overload for TimedSegment.
const codec::RecordTable<TimedSegment>& record_table(std::type_identity<TimedSegment>) {
  using codec::field;
  using codec::Presence;
  static const codec::RecordTable<TimedSegment> t{
      "TimedSegment",
      "One stretch of speech and when it was said, relative to the start of the recording.",
      [] { return TimedSegment{}; },
      {
          field<&TimedSegment::start_ms>("start_ms", "Milliseconds from the start of the recording.", Presence::required),
          field<&TimedSegment::end_ms>("end_ms", "Milliseconds from the start of the recording.", Presence::required),
          field<&TimedSegment::text>("text", "What was said.", Presence::required),
          field<&TimedSegment::speaker>("speaker",
                                        "Who said it (\"Speaker 1\"), when the engine tells voices apart; else null."),
      }};
  return t;
}

Result<TimedSegment> timed_segment_from_json(const Json& value) { return codec::read_record<TimedSegment>(value); }

Result<std::vector<TimedSegment>> timed_segments_from_json(const Json& value) {
  return codec::Codec<std::vector<TimedSegment>>::read(value);
}

OrderedJson to_json(const TimedSegment& segment) { return codec::write_record(segment); }

// Matches the extension without regard to case, so "Talk.SRT" gives srt. A missing or unknown
// extension gives txt.
TranscriptFormat transcript_format_from_file_name(std::string_view path) {
  std::string_view name = path;
  // The directories are cut off first, so that "notes.md/take" is not read as Markdown because of
  // the dot in its folder name.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return TranscriptFormat::txt;
  std::string ext(name.substr(dot + 1));
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "md" || ext == "markdown") return TranscriptFormat::md;
  if (ext == "srt") return TranscriptFormat::srt;
  if (ext == "vtt") return TranscriptFormat::vtt;
  return TranscriptFormat::txt;
}

namespace transcript_export {

// Keeps the given order and does not sort. In the result every segment has text and ends at least
// 1 ms after it starts.
std::vector<TimedSegment> normalize_segments(const std::vector<TimedSegment>& segments) {
  std::vector<TimedSegment> out;
  for (const auto& seg : segments) {
    std::string text = join(split_whitespace(seg.text), " ");
    // Skipped before the overlap step, so a blank segment cannot shorten the one before it.
    if (text.empty()) continue;
    TimedSegment n{seg.start_ms, seg.end_ms, std::move(text), seg.speaker};
    // An overlap is settled by ending the earlier segment where the next begins: 0 to 5000
    // followed by 4000 to 6000 becomes 0 to 4000. The lower bound of start + 1 applies when the
    // next segment starts no later than the earlier one.
    if (!out.empty() && out.back().end_ms > n.start_ms)
      out.back().end_ms = std::max(n.start_ms, out.back().start_ms + 1);
    // A segment from 2000 to 2000, or one that ends before it starts, is given a length of 1 ms.
    n.end_ms = std::max(n.end_ms, n.start_ms + 1);
    out.push_back(std::move(n));
  }
  return out;
}

// Gives none when no segment names a speaker, which tells render_txt to use the plain text.
// Otherwise neighbouring segments of one speaker are merged: "Hi" and "there" from A, then "Yes"
// from B, give "A: Hi there", an empty line and "B: Yes".
std::optional<std::string> speaker_turn_text(const std::vector<TimedSegment>& segments) {
  if (std::none_of(segments.begin(), segments.end(), [](const TimedSegment& s) { return s.speaker.has_value(); }))
    return std::nullopt;
  std::vector<std::string> groups;
  std::optional<std::string> group_speaker;
  std::vector<std::string_view> texts;
  // Turns the collected texts into one group, with a name in front if there is one. It reads
  // group_speaker, so it has to run before that is changed.
  auto close = [&] {
    if (texts.empty()) return;
    std::string joined = join(texts, " ");
    groups.push_back(group_speaker ? *group_speaker + ": " + joined : joined);
    texts.clear();
  };
  auto segs = normalize_segments(segments);
  for (const auto& seg : segs) {
    if (!texts.empty() && seg.speaker != group_speaker) close();
    // Set only at the start of a group; it then holds for every text added to it.
    if (texts.empty()) group_speaker = seg.speaker;
    texts.push_back(seg.text);
  }
  // The last group has no following segment to close it.
  close();
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) out += "\n\n";
    out += groups[i];
  }
  return out;
}

std::string render_content(TranscriptFormat format, std::string_view title, std::string_view text,
                           const std::vector<TimedSegment>& segments) {
  switch (format) {
    case TranscriptFormat::md: return render_md(title, text, segments);
    case TranscriptFormat::srt: return render_srt(segments);
    case TranscriptFormat::vtt: return render_vtt(segments);
    // Plain text is rendered after the switch, so every path returns a value.
    case TranscriptFormat::txt: break;
  }
  return render_txt(text, segments);
}

Status render_transcript(std::string_view path, std::string_view title, std::string_view text,
                         const std::vector<TimedSegment>& segments) {
  if (trim_unicode_space(path).empty()) return fail("No file was chosen.");
  TranscriptFormat format = transcript_format_from_file_name(path);
  // Subtitles consist of timed cues, so an empty list is refused before anything is written.
  if ((format == TranscriptFormat::srt || format == TranscriptFormat::vtt) && segments.empty())
    return fail("This transcript has no times in it, so it cannot be subtitles.");
  std::string content = render_content(format, title, text, segments);
  if (auto st = write_file_atomic(std::filesystem::path(std::string(path)), content, 0644); !st) {
    // The helper's message ends with the system's error text after its last ": ".
    std::string_view message = st.error();
    // Only the part after the last ": " is kept and the chosen path put before it: "cannot write:
    // No space left on device" for talk.srt becomes "talk.srt: No space left on device". A message
    // without that separator is used whole.
    auto colon = message.rfind(": ");
    std::string_view system = colon == std::string_view::npos ? message : message.substr(colon + 2);
    return fail(fmt::format("{}: {}", path, system));
  }
  return {};
}

}  // namespace transcript_export
}  // namespace vorsaline
