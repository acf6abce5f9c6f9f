/*
 * Looks up typed values in a GGUF key/value table and reports the result in one of two styles.
 * Lookups go through find_typed, which compares the stored type before a value getter runs; arrays
 * get a second check on their element type. The try getters hand the three-way answer straight
 * back, while the require and default getters fold it into a status through required and
 * defaulted, which log the refusals. No state is kept between calls.
 */
#include "runtime/gguf_meta.h"

#include "core/log.h"
#include "gguf.h"

namespace transcribe {
namespace {

// The try getters return these values to their callers, so renumbering them changes the public
// answers.
constexpr int kAbsent = 0, kRead = 1, kWrongType = 2;

// The key's id when present with the wanted type; kAbsent / kWrongType through `answer` otherwise.
int64_t find_typed(const gguf_context* ctx, const char* key, gguf_type type, int& answer) {
  // Set before the guards, so a null context or key counts as absent and the caller's
  // uninitialised local always gets a value.
  answer = kAbsent;
  if (ctx == nullptr || key == nullptr) return -1;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return -1;
  if (gguf_get_kv_type(ctx, id) != type) {
    answer = kWrongType;
    return -1;
  }
  answer = kRead;
  return id;
}

int64_t find_array_of(const gguf_context* ctx, const char* key, gguf_type elem, int& answer) {
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_ARRAY, answer);
  if (id < 0) return -1;
  if (gguf_get_arr_type(ctx, id) != elem) {
    // find_typed has already answered kRead for the array itself, so a mismatch of the elements
    // must overwrite it.
    answer = kWrongType;
    return -1;
  }
  return id;
}

// Absent and wrong type both end as 4 under one shared message.
int required(int answer, const char* caller, const char* key) {
  if (answer == kRead) return 0;
  log(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", caller, key);
  return 4;
}

// Absence is no error here: it gives 0 just as a read does, and the caller fills in the fallback
// itself.
int defaulted(int answer, const char* caller, const char* key) {
  if (answer != kWrongType) return 0;
  log(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", caller, key);
  return 4;
}

}  // namespace

int gguf_try_get_string(const gguf_context* ctx, const char* key, std::string& out) {
  int answer;
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_STRING, answer);
  if (id < 0) return answer;
  const char* value = gguf_get_val_str(ctx, id);
  if (value == nullptr) return kWrongType;
  out = value;
  return kRead;
}

int gguf_try_get_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
  int answer;
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_UINT32, answer);
  if (id >= 0) out = gguf_get_val_u32(ctx, id);
  return answer;
}

int gguf_try_get_f32(const gguf_context* ctx, const char* key, float& out) {
  int answer;
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_FLOAT32, answer);
  if (id >= 0) out = gguf_get_val_f32(ctx, id);
  return answer;
}

int gguf_try_get_bool(const gguf_context* ctx, const char* key, bool& out) {
  int answer;
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_BOOL, answer);
  if (id >= 0) out = gguf_get_val_bool(ctx, id);
  return answer;
}

int gguf_try_get_int(const gguf_context* ctx, const char* key, int& out) {
  int answer;
  int64_t id = find_typed(ctx, key, GGUF_TYPE_INT32, answer);
  if (id >= 0) {
    out = gguf_get_val_i32(ctx, id);
    return answer;
  }
  // Only a key that exists with another type is worth a second lookup as unsigned; an absent one
  // is answered at once.
  if (answer != kWrongType) return answer;
  id = find_typed(ctx, key, GGUF_TYPE_UINT32, answer);
  if (id >= 0) out = static_cast<int>(gguf_get_val_u32(ctx, id));
  return answer;
}

int gguf_try_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  int answer;
  const int64_t id = find_array_of(ctx, key, GGUF_TYPE_STRING, answer);
  if (id < 0) return answer;
  const size_t n = gguf_get_arr_n(ctx, id);
  // Filled aside and moved at the end, so a null element part way through leaves out untouched.
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return kWrongType;
    values.emplace_back(s);
  }
  out = std::move(values);
  return kRead;
}

int gguf_try_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  int answer;
  const int64_t id = find_array_of(ctx, key, GGUF_TYPE_INT32, answer);
  if (id < 0) return answer;
  const size_t n = gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  // An empty array may come with a null pointer; assign then gets an empty range and clears out.
  if (data == nullptr && n != 0) return kWrongType;
  out.assign(data, data + n);
  return kRead;
}

int gguf_require_u32(const gguf_context* ctx, const char* key, uint32_t& out, const char* caller) {
  return required(gguf_try_get_u32(ctx, key, out), caller, key);
}

int gguf_require_f32(const gguf_context* ctx, const char* key, float& out, const char* caller) {
  return required(gguf_try_get_f32(ctx, key, out), caller, key);
}

int gguf_require_string(const gguf_context* ctx, const char* key, std::string& out, const char* caller) {
  return required(gguf_try_get_string(ctx, key, out), caller, key);
}

int gguf_require_u32_as_i32(const gguf_context* ctx, const char* key, int32_t& out, const char* caller) {
  uint32_t v = 0;
  // The failure is already logged at this point, so the status is passed on without a second
  // message.
  if (int s = gguf_require_u32(ctx, key, v, caller)) return s;
  // Tested before the cast: 2147483647 passes, while 2147483648 is refused and out keeps its old
  // value.
  if (v > static_cast<uint32_t>(INT32_MAX)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: %s value %u is out of range", caller, key, v);
    return 4;
  }
  out = static_cast<int32_t>(v);
  return 0;
}

int gguf_require_u32s_as_i32(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys,
                             const char* caller) {
  for (const auto& [key, out] : keys) {
    // On a failure the outputs of earlier keys are already written and those of later keys are
    // not.
    if (int s = gguf_require_u32_as_i32(ctx, key, *out, caller)) return s;
  }
  return 0;
}

int gguf_require_f32s(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys,
                      const char* caller) {
  for (const auto& [key, out] : keys) {
    if (int s = gguf_require_f32(ctx, key, *out, caller)) return s;
  }
  return 0;
}

int gguf_require_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys,
                         const char* caller) {
  for (const auto& [key, out] : keys) {
    if (int s = gguf_require_string(ctx, key, *out, caller)) return s;
  }
  return 0;
}

int gguf_get_bool_or(const gguf_context* ctx, const char* key, bool& out, const char* caller, bool fallback) {
  const int answer = gguf_try_get_bool(ctx, key, out);
  // Only absence takes the fallback. On a wrong type out keeps what it held and the status is 4.
  if (answer == kAbsent) out = fallback;
  return defaulted(answer, caller, key);
}

int gguf_get_string_or(const gguf_context* ctx, const char* key, std::string& out, const char* caller,
                       const std::string& fallback) {
  const int answer = gguf_try_get_string(ctx, key, out);
  if (answer == kAbsent) out = fallback;
  return defaulted(answer, caller, key);
}

int gguf_get_i32_or(const gguf_context* ctx, const char* key, int32_t& out, const char* caller, int32_t fallback) {
  int answer;
  // Unlike gguf_try_get_int, this accepts INT32 alone; the same key stored as UINT32 gives 4.
  const int64_t id = find_typed(ctx, key, GGUF_TYPE_INT32, answer);
  if (id >= 0) out = gguf_get_val_i32(ctx, id);
  if (answer == kAbsent) out = fallback;
  return defaulted(answer, caller, key);
}

}  // namespace transcribe
