#pragma once
// A float parameter of a custom ggml op travels in the bits of the op's userdata pointer.
#include <cstring>

namespace transcribe {

inline void* as_userdata(float v) {
  void* p = nullptr;
  std::memcpy(&p, &v, sizeof v);
  return p;
}

inline float from_userdata(void* p) {
  float v;
  std::memcpy(&v, &p, sizeof v);
  return v;
}

}  // namespace transcribe
