/*
 * Runs the life of a stream behind the C entry points: begin, then feeds, then finalize, with
 * reset returning the session to idle. Feeds and the finalize pass through one shared routine,
 * which checks the arguments and the stream state, calls the family's hook and turns a failure or
 * an exception into the failed state. After a successful hook the session's text is split into a
 * stable part and a tail, and the revision is raised if anything visible changed. How much becomes
 * stable depends on the architecture: either the family's commit counters or the agreement of
 * recent hypotheses. All state lives in the session, so calls on one session depend on their
 * order.
 */
#include "core/stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/contain.h"
#include "core/log.h"
#include "core/model.h"
#include "core/records.h"
#include "core/session.h"
#include "runtime/threads.h"

namespace transcribe {
namespace {

// A byte position moved back to the start of the UTF-8 character it falls in; at or past the end
// it is the end.
size_t cut_back(const std::string& text, size_t p) {
  if (p >= text.size()) return text.size();
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  // Continuation bytes look like 10xxxxxx, so the loop steps back over them. In "a" followed by a
  // two-byte character (3 bytes), position 2 becomes 1, which leaves the whole character to the
  // tail.
  return p;
}

// Counts equal bytes, not characters, so the result can fall inside a UTF-8 character. That is why
// the callers pass it through cut_back before splitting a text there.
size_t common_prefix(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// An empty prefix matches any text, which lets the stable text start growing from nothing.
bool begins_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The stable length the family's commit counters allow.
size_t committed_length(const transcribe_session& s) {
  const std::string& text = s.text;
  if (s.committed_tokens >= 1) {
    if (s.tokens.empty()) return 0;
    // The counter may exceed the list, so it is clamped before indexing.
    const size_t k = std::min(static_cast<size_t>(s.committed_tokens), s.tokens.size());
    std::string piece;
    for (size_t i = 0; i < k; ++i) piece += s.tokens[i].text;
    // The joined pieces are compared with the text rather than trusted for their length, since the
    // text may differ from their plain concatenation.
    if (begins_with(text, piece)) return piece.size();
    // A transducer's first piece carries the word's leading space, which the text drops.
    if (!piece.empty() && piece[0] == ' ' && (text.empty() || text[0] != ' ')) {
      piece.erase(0, 1);
      if (begins_with(text, piece)) return piece.size();
    }
    // When the pieces and the text part ways, only the shared start counts: text "hello world"
    // against pieces "hello wurld" gives 7 bytes, "hello w".
    const size_t p = common_prefix(text, piece);
    return p == 0 ? 0 : cut_back(text, p);
  }
  // Word and segment counters are used only without committed tokens, and only when they cover the
  // whole list. A partial count is not mapped to a byte position and yields 0.
  if ((s.committed_words >= 1 && static_cast<size_t>(s.committed_words) >= s.words.size()) ||
      (s.committed_segments >= 1 && static_cast<size_t>(s.committed_segments) >= s.segments.size())) {
    return text.size();
  }
  return 0;
}

// The prefix the last `agree_window` hypotheses share; 0 until that many were seen.
size_t agreed_length(transcribe_session& s) {
  const std::string& text = s.text;
  // A window of 0 selects the default of 3. A window of 1 needs no agreement, so the whole text
  // qualifies and the history is left alone.
  const size_t window = s.agree_window == 0 ? 3 : static_cast<size_t>(s.agree_window);
  if (window <= 1) return text.size();
  // Each call adds one hypothesis, so this must run once per successful feed. A second call for
  // the same text would count as agreement with itself.
  s.history.push_back(text);
  while (s.history.size() > window) s.history.pop_front();
  if (s.history.size() < window) return 0;
  const std::string& oldest = s.history.front();
  size_t c = oldest.size();
  for (const std::string& entry : s.history) {
    // With a window of 3 and the hypotheses "the cat", "the car", "the cart", each comparison with
    // the oldest gives at least 6 shared bytes, so "the ca" is agreed.
    size_t p = common_prefix(oldest, entry);
    if (p < oldest.size()) p = cut_back(oldest, p);
    c = std::min(c, p);
  }
  // The current text is itself in the history, so c cannot exceed its size.
  return c < text.size() ? cut_back(text, c) : c;
}

size_t candidate_length(transcribe_session& s) {
  // Mode 1 holds everything back: nothing is added to the stable text until finalize, and the
  // agreement history is not fed.
  if (s.stable_mode == 1) return 0;
  const char* arch = s.model != nullptr && s.model->ops != nullptr ? s.model->ops->name : nullptr;
  switch (native_stream_kind(arch)) {
    case 1:
    case 2: return committed_length(s);
    case 0: return agreed_length(s);
    default: return 0;
  }
}

}  // namespace

// Null and unlisted names fall to 0, so a new family is handled by agreement until its name is
// added here. Kinds 1 and 2 take the same path in candidate_length.
int native_stream_kind(const char* arch) {
  if (arch == nullptr) return 0;
  if (std::strcmp(arch, "parakeet") == 0) return 2;
  if (std::strcmp(arch, "moonshine_streaming") == 0) return 1;
  return 0;
}

StreamTextFlags stream_assemble_text(transcribe_session& s, bool final) {
  const std::string stable_before = s.stable_text;
  const std::string tail_before = s.tail_text;
  StreamTextFlags flags;
  const std::string& text = s.text;
  // Without a valid result just the tail is emptied; the stable text already promised to the
  // caller stays.
  if (!s.result_valid) {
    s.tail_text.clear();
  } else if (final) {
    // The final view equals the result, even where the family rewrote text it had committed.
    s.stable_text = text;
    s.stable_bytes = text.size();
    s.tail_text.clear();
  } else {
    // Evaluated even if the stable text cannot grow this time, because in agreement mode the call
    // also records the hypothesis.
    const size_t n = cut_back(text, candidate_length(s));
    // The stable text only grows, and only while the family's text still begins with it.
    if (begins_with(text, s.stable_text) && n > s.stable_text.size()) {
      s.stable_text.append(text, s.stable_text.size(), n - s.stable_text.size());
    }
    // After a rewrite the stable text stays promised, but only the part the text still shares
    // counts as its stable prefix, and the tail starts there, so prefix and tail spell the text.
    s.stable_bytes = cut_back(text, common_prefix(s.stable_text, text));
    // If "the cat" was promised and the text is now "the dog", stable_text stays "the cat",
    // stable_bytes becomes 4 and the tail is "dog".
    s.tail_text = text.substr(s.stable_bytes);
  }
  flags.stable_changed = s.stable_text != stable_before;
  flags.tail_changed = s.tail_text != tail_before;
  return flags;
}

void stream_text_changed(transcribe_session& s, transcribe_stream_update* update, int32_t revision_before,
                         const std::string& text_before, bool valid_before, StreamTextFlags flags) {
  const bool changed = s.result_valid != valid_before || s.text != text_before || flags.stable_changed ||
                       flags.tail_changed || (update != nullptr && update->text_changed == 1);
  // A family may have raised the revision itself during the call. Comparing with the value from
  // before keeps that from counting twice: 4 raised to 5 by the family stays 5.
  if (changed && s.revision == revision_before) ++s.revision;
  if (update == nullptr) return;
  // The condition groups as (changed || revision moved) ? 1 : 0, so a revision raised by the
  // family alone is also reported as a change.
  update->text_changed = changed || s.revision != revision_before ? 1 : 0;
  update->revision = s.revision;
  update->stable_changed = flags.stable_changed ? 1 : 0;
  update->tail_changed = flags.tail_changed ? 1 : 0;
}

namespace {

// The checks run before anything in the session is modified, so a begin refused by them leaves the
// previous result and stream state readable. Only from the family's prepare hook on can the
// session change.
transcribe_status begin_body(transcribe_session* s, const transcribe_run_params* run,
                             const transcribe_stream_params* stream) {
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (run != nullptr && run->struct_size < kMinRunParams) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  if (stream != nullptr && stream->struct_size < kMinStreamParams) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  const transcribe_stream_params sp = read_record(stream, transcribe_stream_params_init);
  // The unsigned casts reject negative values with the same comparison: -1 becomes 4294967295,
  // which is above both limits.
  if (static_cast<uint32_t>(sp.stable_mode) > 2 || static_cast<uint32_t>(sp.agree_window) > 32) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // Only a running stream blocks a new begin; an idle, finalized or failed session can start again
  // without a reset.
  if (s->stream_state == kStreamStreaming) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_model* model = s->model;
  const transcribe_arch_ops* ops = model != nullptr ? model->ops : nullptr;
  // The begin, feed and finalize hooks are required together, while prepare, reset and ext_check
  // are optional. The ops test comes first because a non-null table implies a model whose caps can
  // be read.
  if (ops == nullptr || model->caps.streaming != 1 || ops->stream_begin == nullptr || ops->stream_feed == nullptr ||
      ops->stream_finalize == nullptr) {
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  transcribe_run_params rp = read_record(run, transcribe_run_params_init);
  if (const transcribe_status checked = check_run_params(*model, rp)) return checked;
  if (rp.task == 1) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
  if (sp.ext != nullptr) {
    transcribe_ext_header head{};
    // The size is read on its own first, since an extension shorter than the header has no tag to
    // read at byte 8. memcpy also avoids any demand on the pointer's alignment.
    std::memcpy(&head.struct_size, sp.ext, sizeof head.struct_size);
    if (head.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    std::memcpy(&head.tag, static_cast<const char*>(sp.ext) + 8, sizeof head.tag);
    if (ops->ext_check == nullptr || !ops->ext_check(model, TRANSCRIBE_EXT_STREAM, head.tag)) {
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }
  warn_unsupported_controls(*model, rp);
  if (ops->stream_prepare != nullptr) {
    // Runs ahead of the clearing below, so a family that refuses here does not cost the caller the
    // last result.
    if (const transcribe_status prepared = ops->stream_prepare(s, rp, sp)) return prepared;
  }
  s->clear_result();
  s->aborted = false;
  s->truncated = false;
  s->frontend_us = s->encode_us = s->decode_us = 0;
  // Set before the family's begin because the entry point's catch block uses this state to tell
  // whether a throw happened after the stream was started.
  s->stream_state = kStreamStreaming;
  s->stable_mode = sp.stable_mode;
  s->agree_window = sp.agree_window;
  s->stream_language = rp.language != nullptr ? rp.language : "";
  s->stream_target_language = rp.target_language != nullptr ? rp.target_language : "";
  // The family keeps the run settings for the stream's lifetime; their texts point at the session.
  rp.language = rp.language != nullptr ? s->stream_language.c_str() : nullptr;
  // Null is kept distinct from an empty string: the session stores "" for both, but the family
  // still sees null when no language was given.
  rp.target_language = rp.target_language != nullptr ? s->stream_target_language.c_str() : nullptr;
  // The run record's extension is not handed on with the settings the family keeps; the stream
  // extension checked above still travels in sp.
  rp.ext = nullptr;
  const transcribe_status status = ops->stream_begin(s, rp, sp);
  if (status != TRANSCRIBE_STATUS_OK) {
    s->stream_state = kStreamFailed;
    s->stream_status = status;
  }
  return status;
}

// Feed and finalize share their checks, the text split and the update. `call` is the family's.
template <typename Call>
transcribe_status advance(const char* entry, transcribe_session* s, transcribe_stream_update* update, bool final,
                          bool args_ok, Call call) {
  // This is the one outcome that writes nothing back, as the record is too small to hold an
  // answer.
  if (update != nullptr && update->struct_size < kMinStreamUpdate) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  // The family fills a full record; the caller gets the bytes its record holds.
  transcribe_stream_update local;
  std::memset(&local, 0, sizeof local);
  if (update != nullptr) local.struct_size = update->struct_size;
  transcribe_stream_update* u = update != nullptr ? &local : nullptr;
  transcribe_status status = TRANSCRIBE_STATUS_OK;
  try {
    // A refused call does not end the stream: a feed with no samples gets an error, and the next
    // proper feed continues where the last one stopped.
    if (s == nullptr || !args_ok || s->stream_state != kStreamStreaming) {
      status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    } else if (s->model == nullptr || s->model->ops == nullptr ||
               (final ? s->model->ops->stream_finalize == nullptr : s->model->ops->stream_feed == nullptr)) {
      status = TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    } else {
      // Copied before the hook runs, since the family updates the text, validity and revision in
      // the session itself.
      const int32_t revision_before = s->revision;
      const std::string text_before = s->text;
      const bool valid_before = s->result_valid;
      status = call(u);
      // Set before the status is looked at, so a finalize that reached the family is marked final
      // even when it fails.
      if (final && u != nullptr) u->is_final = 1;
      if (status != TRANSCRIBE_STATUS_OK) {
        s->stream_state = kStreamFailed;
        s->stream_status = status;
      } else {
        const StreamTextFlags flags = stream_assemble_text(*s, final);
        // Mode 1 also hides the family's commit counters. They are zeroed after the text split and
        // before the caller regains control, and the update's committed_ms is zeroed to match.
        if (!final && s->stable_mode == 1) s->committed_words = s->committed_tokens = s->committed_segments = 0;
        stream_text_changed(*s, u, revision_before, text_before, valid_before, flags);
        if (final) s->stream_state = kStreamFinalized;
        if (!final && s->stable_mode == 1 && u != nullptr) u->committed_ms = 0;
      }
    }
  } catch (...) {
    // The family's stream state is unknown after a throw: later feeds must not run on it.
    status = contained_status(entry);
    // Nothing ahead of the null check can throw, so the session is present here.
    s->stream_state = kStreamFailed;
    s->stream_status = status;
    if (final && u != nullptr) u->is_final = 1;
  }
  if (update != nullptr) write_record(update, local);
  return status;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run,
                                          const transcribe_stream_params* stream) {
  // The scope covers the whole call, so the family's work runs with the session's own worker
  // pools. It is built before the session is checked, hence the null test.
  const ThreadPoolScope pools(session != nullptr ? &session->pools : nullptr);
  try {
    return begin_body(session, run, stream);
  } catch (...) {
    const transcribe_status status = contained_status("transcribe_stream_begin");
    // Once begin has started the stream, the family's half-built state must not be fed.
    if (session->stream_state == kStreamStreaming) {
      session->stream_state = kStreamFailed;
      session->stream_status = status;
    }
    return status;
  }
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int n_samples,
                                         transcribe_stream_update* update) {
  const ThreadPoolScope pools(session != nullptr ? &session->pools : nullptr);
  // The lambda dereferences session, model and ops without tests because advance calls it only
  // after checking all three.
  return advance("transcribe_stream_feed", session, update, false, samples != nullptr && n_samples >= 1,
                 [&](transcribe_stream_update* u) { return session->model->ops->stream_feed(session, samples, n_samples, u); });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const ThreadPoolScope pools(session != nullptr ? &session->pools : nullptr);
  return advance("transcribe_stream_finalize", session, update, true, true,
                 [&](transcribe_stream_update* u) { return session->model->ops->stream_finalize(session, u); });
}

void transcribe_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  const transcribe_arch_ops* ops = session->model != nullptr ? session->model->ops : nullptr;
  // The family drops its stream state first. If its hook throws, the function logs and returns
  // with the result and the stream state unchanged.
  if (ops != nullptr && ops->stream_reset != nullptr) {
    try {
      ops->stream_reset(session);
    } catch (const std::exception& e) {
      log(TRANSCRIBE_LOG_WARN, "transcribe_stream_reset: caught backend exception: %s", e.what());
      return;
    } catch (...) {
      log(TRANSCRIBE_LOG_WARN, "transcribe_stream_reset: caught unknown backend exception");
      return;
    }
  }
  session->clear_result();
  session->stream_state = kStreamIdle;
  session->aborted = false;
}

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < kMinStreamText) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe_stream_text local;
  std::memset(&local, 0, sizeof local);
  if (session == nullptr || !session->result_valid) {
    // Empty strings rather than null, so a caller can read the three texts without a null check.
    local.text = local.stable = local.tail = "";
  } else {
    // The pointers refer to the session's own strings, so they hold only until a later call
    // changes or clears them.
    local.text = session->text.c_str();
    local.text_len = session->text.size();
    local.stable = session->stable_text.c_str();
    local.stable_len = session->stable_text.size();
    local.tail = session->tail_text.c_str();
    local.tail_len = session->tail_text.size();
    // After a rewrite this can be smaller than stable_len: "the cat" promised against the text
    // "the dog" gives 7 and 4. The minimum keeps it within the text.
    local.stable_prefix_len = std::min<uint64_t>(session->stable_bytes, session->text.size());
  }
  write_record(out, local);
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
