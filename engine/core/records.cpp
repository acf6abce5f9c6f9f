// Record initialisers, status texts, the version and the extension check.
#include "core/records.h"

#include <cstddef>

namespace {

// The record layouts are the binary interface; pin the offsets the callers rely on.
static_assert(sizeof(transcribe_model_load_params) == 24 && offsetof(transcribe_model_load_params, device) == 16);
// The accepted minimum of 16 ends where n_ctx begins, so a smaller caller's record carries no
// context size.
static_assert(sizeof(transcribe_session_params) == 24 && offsetof(transcribe_session_params, n_ctx) == 16);
// The accepted minimum of 68 ends four bytes after spec_tokens starts, while the full record is 72
// bytes.
static_assert(sizeof(transcribe_run_params) == 72 && offsetof(transcribe_run_params, language) == 32 &&
              offsetof(transcribe_run_params, keep_special_tokens) == 48 && offsetof(transcribe_run_params, ext) == 56 &&
              offsetof(transcribe_run_params, spec_tokens) == 64);
// agree_window lies beyond the accepted minimum of 16, so a short record leaves it at its default.
static_assert(sizeof(transcribe_stream_params) == 24 && offsetof(transcribe_stream_params, agree_window) == 20);
// The minimum of 31 stops at reserved_flag, and max_audio_ms follows at 32. Moving either would
// change what the smallest accepted caller receives.
static_assert(sizeof(transcribe_capabilities) == 56 && offsetof(transcribe_capabilities, reserved_flag) == 31 &&
              offsetof(transcribe_capabilities, max_audio_ms) == 32 &&
              offsetof(transcribe_capabilities, translation_targets) == 48);
static_assert(sizeof(transcribe_timings) == 24 && offsetof(transcribe_timings, decode_ms) == 20);
// The minimum of 40 ends where the two changed flags begin, so a caller of that size does not
// receive them.
static_assert(sizeof(transcribe_stream_update) == 48 && offsetof(transcribe_stream_update, revision) == 12 &&
              offsetof(transcribe_stream_update, stable_changed) == 40 && offsetof(transcribe_stream_update, tail_changed) == 41);
static_assert(sizeof(transcribe_stream_text) == 64 && offsetof(transcribe_stream_text, stable_prefix_len) == 56);
// The minimum of 48 takes in the text pointer at 40 but stops before speaker.
static_assert(sizeof(transcribe_segment) == 56 && offsetof(transcribe_segment, text) == 40 && offsetof(transcribe_segment, speaker) == 48);
static_assert(sizeof(transcribe_word) == 48 && offsetof(transcribe_word, text) == 40);
static_assert(sizeof(transcribe_token) == 48 && offsetof(transcribe_token, confidence) == 12 && offsetof(transcribe_token, text) == 40);
static_assert(sizeof(transcribe_speaker_segment) == 32 && offsetof(transcribe_speaker_segment, confidence) == 28);
// The minimum of 32 ends before device_id, so such a caller gets neither the id nor the type.
static_assert(sizeof(transcribe_device_info) == 64 && offsetof(transcribe_device_info, device_id) == 32 &&
              offsetof(transcribe_device_info, type) == 56);
// The size occupies the first 8 bytes and the tag starts at byte 8; the extension checks read both
// at these fixed positions.
static_assert(sizeof(transcribe_ext_header) == 16);

// Writes the full sizeof(T), whatever struct_size held before, so the caller must supply storage
// for the whole current record. The false answer for null lets an initialiser skip its further
// assignments.
template <typename T>
bool zero(T* p) {
  if (p == nullptr) return false;
  std::memset(p, 0, sizeof(T));
  p->struct_size = sizeof(T);
  return true;
}

}  // namespace

extern "C" {

const char* transcribe_version(void) { return "0.2.3"; }

const char* transcribe_status_string(transcribe_status status) {
  // The status value is the index, so the order here must follow the enumeration: 0 gives "ok" and
  // 4 gives "gguf load error". A new status needs its text at the matching position.
  static const char* const texts[] = {
      "ok",
      "invalid argument",
      "not implemented",
      "file not found",
      "gguf load error",
      "unsupported architecture",
      "unsupported variant",
      "out of memory",
      "backend error",
      "sample rate mismatch",
      "unsupported language",
      "unsupported task",
      "unsupported timestamp granularity",
      "aborted by callback",
      "caller-owned struct missing or has bad struct_size",
      "model does not support runtime PNC control (reserved; not currently returned)",
      "model does not support runtime ITN control (reserved; not currently returned)",
      "input audio too long for model context",
      "output truncated: decode hit the context/generation cap before end-of-stream",
  };
  // The unsigned cast turns a negative status into a very large index, so one comparison catches
  // both ends of the range.
  const auto index = static_cast<unsigned>(status);
  return index < sizeof texts / sizeof texts[0] ? texts[index] : "unknown status";
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) { zero(p); }

void transcribe_session_params_init(transcribe_session_params* p) { zero(p); }

// transcribe_run starts from these values when the caller passes no parameters. The two
// assignments must follow the zeroing, which would otherwise wipe them.
void transcribe_run_params_init(transcribe_run_params* p) {
  if (!zero(p)) return;
  p->timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT;
  p->spec_tokens = -1;
}

void transcribe_stream_params_init(transcribe_stream_params* p) { zero(p); }
void transcribe_capabilities_init(transcribe_capabilities* p) { zero(p); }
void transcribe_timings_init(transcribe_timings* p) { zero(p); }
void transcribe_stream_update_init(transcribe_stream_update* p) { zero(p); }
void transcribe_stream_text_init(transcribe_stream_text* p) { zero(p); }
void transcribe_segment_init(transcribe_segment* p) { zero(p); }
void transcribe_word_init(transcribe_word* p) { zero(p); }
void transcribe_token_init(transcribe_token* p) { zero(p); }
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) { zero(p); }
void transcribe_device_info_init(transcribe_device_info* p) { zero(p); }

// A missing extension is accepted. The order of the checks decides the answer: with a min_size of
// 24, a 16-byte extension with the wrong tag is an invalid argument, and with the right tag a bad
// struct size.
transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_tag, uint64_t min_size) {
  if (ext == nullptr) return TRANSCRIBE_STATUS_OK;
  transcribe_ext_header head;
  // Only the size is read at first, because the tag's bytes may not exist until the size proves
  // that a full header is there. Copying also avoids any demand on the pointer's alignment.
  std::memcpy(&head, ext, sizeof(uint64_t));
  if (head.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  std::memcpy(&head.tag, static_cast<const char*>(ext) + 8, sizeof head.tag);
  if (head.tag != expected_tag) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (head.struct_size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
