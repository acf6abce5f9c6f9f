#pragma once
// Transcript files: plain text, Markdown, SubRip and WebVTT, chosen by the file name's extension and
// written atomically (a crash leaves the old file or the new one, never half of it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/record_codec.h"
#include "src/base/result.h"
#include "src/take_transcript.h"

namespace vorsaline {

// {"start_ms", "end_ms", "text", "speaker"}; a missing speaker reads as none. Also read from an
// array [start_ms, end_ms, text] or [start_ms, end_ms, text, speaker].
const codec::RecordTable<TimedSegment>& record_table(std::type_identity<TimedSegment>);
Result<TimedSegment> timed_segment_from_json(const Json& value);
Result<std::vector<TimedSegment>> timed_segments_from_json(const Json& value);
OrderedJson to_json(const TimedSegment& segment);

enum class TranscriptFormat { txt, md, srt, vtt };

// The lower-cased text after the last "." of the file name: "md" or "markdown", "srt", "vtt";
// anything else (or no ".") is plain text.
TranscriptFormat transcript_format_from_file_name(std::string_view path);

namespace transcript_export {

// Whitespace runs become one space, empty segments go, and every segment ends after it starts and
// no later than the next one starts (where that still leaves it at least a millisecond).
std::vector<TimedSegment> normalize_segments(const std::vector<TimedSegment>& segments);

// "Speaker: text" turns separated by blank lines; none when no segment has a speaker.
std::optional<std::string> speaker_turn_text(const std::vector<TimedSegment>& segments);

// The file content for a format (UTF-8, "\n" line ends, no byte-order mark).
std::string render_content(TranscriptFormat format, std::string_view title, std::string_view text,
                           const std::vector<TimedSegment>& segments);

// Renders in the format of the path's extension and replaces the file at path.
Status render_transcript(std::string_view path, std::string_view title, std::string_view text,
                         const std::vector<TimedSegment>& segments);

}  // namespace transcript_export
}  // namespace vorsaline
