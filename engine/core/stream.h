#pragma once
// The stream text: the family's current text split into a stable prefix, which only grows, and a
// tentative tail, with the revision counter the stream updates carry.
#include <cstdint>
#include <string>

#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

// How an architecture's stream commits text: 1 and 2 by the family's commit counters, 0 by
// agreement of consecutive hypotheses.
int native_stream_kind(const char* arch);

struct StreamTextFlags {
  bool stable_changed = false;
  bool tail_changed = false;
};

// Recomputes stable_text, tail_text and stable_bytes from the session's text; `final` at finalize.
StreamTextFlags stream_assemble_text(transcribe_session& session, bool final);

// Raises the revision at most once per call when anything changed, and fills the update (if any).
void stream_text_changed(transcribe_session& session, transcribe_stream_update* update, int32_t revision_before,
                         const std::string& text_before, bool valid_before, StreamTextFlags flags);

}  // namespace transcribe
