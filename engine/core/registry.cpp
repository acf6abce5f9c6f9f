/*
 * Lists the architectures the engine can load and finds one by scanning the list for its name. The
 * entries point at constant tables that the family headers declare, so callers borrow them and
 * free nothing. Adding an architecture takes its header and an entry in the array.
 */
#include "core/registry.h"

#include <cstring>

#include "canary/model.h"
#include "canary_qwen/model.h"
#include "cohere/model.h"
#include "funasr_nano/model.h"
#include "gigaam/model.h"
#include "granite/model.h"
#include "granite_nar/model.h"
#include "medasr/model.h"
#include "moonshine/model.h"
#include "moonshine_streaming/model.h"
#include "moss/model.h"
#include "parakeet/model.h"
#include "qwen3_asr/model.h"
#include "sensevoice/model.h"
#include "sortformer/model.h"
#include "voxtral/model.h"
#include "voxtral_realtime/model.h"
#include "whisper/model.h"

namespace transcribe {
namespace {

// The order matters only if two tables share a name, since the scan stops at the first match. The
// array itself is a constant expression, so it needs no start-up code.
constexpr const transcribe_arch_ops* kRegistry[] = {
    &parakeet::kParakeetOps, &cohere::kCohereOps, &canary::kCanaryOps, &qwen3_asr::kQwen3AsrOps,
    &voxtral::kVoxtralOps, &voxtral_realtime::kOps, &canary_qwen::kCanaryQwenOps, &whisper::kOps,
    &moonshine::kMoonshineOps, &moonshine_streaming::kMoonshineStreamingOps, &sensevoice::kSenseVoiceOps,
    &funasr_nano::kFunAsrNanoOps, &gigaam::kGigaamOps, &granite::kGraniteOps, &granite_nar::kGraniteNarOps,
    &medasr::kMedasrOps, &moss::kMossOps, &sortformer::kSortformerOps,
};

}  // namespace

std::span<const transcribe_arch_ops* const> arch_registry() { return kRegistry; }

const transcribe_arch_ops* find_arch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const transcribe_arch_ops* ops : kRegistry) {
    // A table without a name is passed over, as strcmp must not be given null.
    if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  }
  return nullptr;
}

}  // namespace transcribe
