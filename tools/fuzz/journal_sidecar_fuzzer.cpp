// libFuzzer target: the input as a journal sidecar. What reads must write out and read back the
// same.
#include <cstdint>
#include <string_view>

#include "src/dictation_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dj = vorsaline::dictation_journal;
  auto sidecar = dj::Sidecar::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sidecar) return 0;
  auto again = dj::Sidecar::parse(sidecar->serialize());
  if (!again || again->id != sidecar->id || again->started_at != sidecar->started_at ||
      again->stage != sidecar->stage || again->text != sidecar->text)
    __builtin_trap();
  return 0;
}
