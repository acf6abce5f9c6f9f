#pragma once
// Turning a Whisper window's tokens into timestamped segments, the history later windows are
// conditioned on and the seek advance; and the result texts of a whole run.
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "text/tokenizer.h"

namespace transcribe::whisper {

struct SegmentSplit {
  std::vector<SegmentEntry> segments;
  std::vector<std::vector<int32_t>> history;  // one token list per segment
  int32_t advance = 0;                        // mel frames
};

// The text tokens of ids[0..n) decoded, white space trimmed at both ends.
std::string segment_text(const Tokenizer& tok, const int32_t* ids, size_t n, int32_t ts_begin, int vocab);

SegmentSplit split_segments(const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t window_start_ms,
                            int32_t frames, bool want_ts, int32_t ts_begin, int vocab);

// The run's tokens become the session's full text, raw text with timestamp markers, timestamp
// kind and (without timestamps) its one segment; the result is marked valid.
void assemble_result(transcribe_session& session, const Tokenizer& tok, bool want_ts, int32_t ts_begin, int vocab,
                     const std::vector<int32_t>& all_tokens, const std::vector<int32_t>& text_tokens);

}  // namespace transcribe::whisper
