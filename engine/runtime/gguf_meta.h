#pragma once
// GGUF metadata getters for every family's hyper-parameter reader. ggml's own getters abort on a
// type mismatch, so every read here checks the stored type first.
//
// Optional getters answer 0 when the key is absent, 1 when it was read, 2 when it has another type,
// and write nothing unless they answer 1. Required and defaulted getters answer a status (0 or 4)
// and log at error level with the caller's name.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct gguf_context;

namespace transcribe {

int gguf_try_get_string(const gguf_context* ctx, const char* key, std::string& out);
int gguf_try_get_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int gguf_try_get_f32(const gguf_context* ctx, const char* key, float& out);
int gguf_try_get_bool(const gguf_context* ctx, const char* key, bool& out);
// Signed or unsigned 32-bit, stored as int.
int gguf_try_get_int(const gguf_context* ctx, const char* key, int& out);
int gguf_try_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int gguf_try_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

int gguf_require_u32(const gguf_context* ctx, const char* key, uint32_t& out, const char* caller);
int gguf_require_f32(const gguf_context* ctx, const char* key, float& out, const char* caller);
int gguf_require_string(const gguf_context* ctx, const char* key, std::string& out, const char* caller);
// A required u32 for an int32 field: values above INT32_MAX are refused ("<caller>: <key> value <v> is
// out of range").
int gguf_require_u32_as_i32(const gguf_context* ctx, const char* key, int32_t& out, const char* caller);

// Required keys of one kind read in order, as the getters above; the first failure is the answer.
int gguf_require_u32s_as_i32(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys,
                             const char* caller);
int gguf_require_f32s(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys,
                      const char* caller);
int gguf_require_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys,
                         const char* caller);

int gguf_get_bool_or(const gguf_context* ctx, const char* key, bool& out, const char* caller, bool fallback);
int gguf_get_string_or(const gguf_context* ctx, const char* key, std::string& out, const char* caller,
                       const std::string& fallback);
int gguf_get_i32_or(const gguf_context* ctx, const char* key, int32_t& out, const char* caller, int32_t fallback);

}  // namespace transcribe
