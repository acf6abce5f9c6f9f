#pragma once
// Size-versioned record copies: a caller built against a smaller record passes its own struct_size
// and only that many bytes are read or written.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "transcribe.h"

namespace transcribe {

// Minimum sizes the functions accept.
inline constexpr uint64_t kMinLoadParams = 24;
inline constexpr uint64_t kMinSessionParams = 16;
inline constexpr uint64_t kMinRunParams = 68;
inline constexpr uint64_t kMinStreamParams = 16;
inline constexpr uint64_t kMinCapabilities = 31;
inline constexpr uint64_t kMinTimings = 24;
inline constexpr uint64_t kMinStreamUpdate = 40;
inline constexpr uint64_t kMinStreamText = 64;
inline constexpr uint64_t kMinSegment = 48;
inline constexpr uint64_t kMinWord = 48;
inline constexpr uint64_t kMinToken = 48;
inline constexpr uint64_t kMinSpeakerSegment = 32;
inline constexpr uint64_t kMinDeviceInfo = 32;

// The caller's record read over a default one: bytes beyond its struct_size keep the defaults.
template <typename T>
T read_record(const T* caller, void (*init)(T*)) {
  T local;
  init(&local);
  if (caller != nullptr) {
    std::memcpy(&local, caller, std::min<uint64_t>(caller->struct_size, sizeof(T)));
  }
  return local;
}

// Copies a complete local record out, keeping the caller's struct_size.
template <typename T>
void write_record(T* caller, T local) {
  local.struct_size = caller->struct_size;
  std::memcpy(caller, &local, std::min<uint64_t>(caller->struct_size, sizeof(T)));
}

// Zeroes the caller's bytes, keeping struct_size.
template <typename T>
void clear_record(T* caller) {
  T local;
  std::memset(&local, 0, sizeof local);
  write_record(caller, local);
}

constexpr uint32_t make_tag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

}  // namespace transcribe
