/*
 * Cuts one window's tokens wherever two timestamps stand side by side, and makes of the slices
 * timed text segments, history entries and a seek advance. split_segments handles a single window
 * and returns its findings by value; assemble_result takes the token lists of the whole run and
 * writes into the session. Both sort ids through is_timestamp and is_text_token, so ts_begin and
 * vocab have to be the values the tokens were sampled with.
 */
#include "whisper/segments.h"

#include <algorithm>
#include <cstdio>

#include "whisper/sampling.h"

namespace transcribe::whisper {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The step between neighbouring timestamp ids; one step is two mel frames, hence the frames / 2
// and the * 2 in split_segments.
constexpr int64_t kMsPerUnit = 20;

}  // namespace

std::string segment_text(const Tokenizer& tok, const int32_t* ids, size_t n, int32_t ts_begin, int vocab) {
  std::vector<int32_t> text;
  for (size_t i = 0; i < n; ++i) {
    if (is_text_token(ids[i], ts_begin, vocab)) text.push_back(ids[i]);
  }
  return trim(tok.decode(text.data(), static_cast<int>(text.size())));
}

SegmentSplit split_segments(const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t start_ms,
                            int32_t frames, bool want_ts, int32_t ts_begin, int vocab) {
  SegmentSplit out;
  out.advance = frames;
  const size_t n = tokens.size();
  if (n == 0) return out;
  auto ts = [&](size_t i) { return is_timestamp(tokens[i], ts_begin, vocab); };
  auto add_segment = [&](int64_t t0, int64_t t1, size_t from, size_t to) {
    std::string text = segment_text(tok, tokens.data() + from, to - from, ts_begin, vocab);
    if (text.empty()) return;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = t0;
    seg.t1_ms = std::max(t0, t1);
    out.segments.push_back(std::move(seg));
  };

  // Holds the index of the second timestamp of each pair: the exclusive end of one slice, which
  // keeps its closing timestamp, and the start of the next, which begins with its opening one.
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (ts(i) && ts(i + 1)) ends.push_back(i + 1);
  }
  if (n <= 1 || ends.empty()) {
    int64_t end_unit = frames / 2;
    // With no pair the window is one segment up to its last timestamp other than ts_begin, else up
    // to the window's end: 3000 frames are 1500 units, 30000 ms.
    for (size_t i = n; i-- > 0;) {
      if (ts(i) && tokens[i] != ts_begin) {
        end_unit = tokens[i] - ts_begin;
        break;
      }
    }
    if (want_ts) add_segment(start_ms, start_ms + end_unit * kMsPerUnit, 0, n);
    out.history.push_back(tokens);
    return out;
  }

  const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);
  if (single_ending) {
    ends.push_back(n);
  } else {
    // Takes the last pair's opening timestamp into the final slice, so the closing one then sits
    // at end - 2.
    ends.back() += 1;
  }
  size_t begin = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t end = ends[k];
    const bool final_slice = k + 1 == ends.size();
    if (ts(begin)) {
      const size_t end_index = final_slice && !single_ending ? end - 2 : end - 1;
      if (end_index < n && end_index >= begin && ts(end_index)) {
        if (want_ts) {
          add_segment(start_ms + (tokens[begin] - ts_begin) * kMsPerUnit,
                      start_ms + (tokens[end_index] - ts_begin) * kMsPerUnit, begin, end);
        }
        out.history.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                                 tokens.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    begin = end;
  }
  // For timestamp 0, a, timestamp 100, timestamp 100, b the cut at 3 became 4, and the advance is
  // 100 * 2 = 200 frames; b gets no segment here.
  if (!single_ending) {
    const size_t last = ends.back() - 1;
    if (last >= 1 && ts(last - 1)) out.advance = (tokens[last - 1] - ts_begin) * 2;
  }
  return out;
}

void assemble_result(transcribe_session& s, const Tokenizer& tok, bool want_ts, int32_t ts_begin, int vocab,
                     const std::vector<int32_t>& all_tokens, const std::vector<int32_t>& text_tokens) {
  s.text = trim(tok.decode(text_tokens.data(), static_cast<int>(text_tokens.size())));
  if (!want_ts) {
    SegmentEntry seg;
    seg.text = s.text;
    s.segments.push_back(std::move(seg));
  }
  std::string raw;
  std::vector<int32_t> run;
  auto flush = [&] {
    raw += tok.decode(run.data(), static_cast<int>(run.size()));
    run.clear();
  };
  for (int32_t id : all_tokens) {
    if (!is_timestamp(id, ts_begin, vocab)) {
      run.push_back(id);
      continue;
    }
    flush();
    char marker[32];
    std::snprintf(marker, sizeof marker, "<|%.2f|>", (id - ts_begin) * 0.02);
    raw += marker;
  }
  flush();
  s.raw_text = std::move(raw);
  s.timestamp_kind = want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s.result_valid = true;
}

}  // namespace transcribe::whisper
