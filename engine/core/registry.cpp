#include "core/registry.h"

#include <cstring>

#include "canary/model.h"
#include "cohere/model.h"
#include "gigaam/model.h"
#include "medasr/model.h"
#include "moonshine/model.h"
#include "moonshine_streaming/model.h"
#include "moss/model.h"
#include "parakeet/model.h"
#include "qwen3_asr/model.h"
#include "sensevoice/model.h"
#include "sortformer/model.h"
#include "voxtral/model.h"
#include "whisper/model.h"

namespace transcribe {
namespace {

// Families not built yet are listed by name alone, so their files answer "not implemented" rather
// than "unsupported architecture".
constexpr transcribe_arch_ops named(const char* name) { return transcribe_arch_ops{.name = name}; }

constexpr transcribe_arch_ops kVoxtralRealtime = named("voxtral_realtime");
constexpr transcribe_arch_ops kCanaryQwen = named("canary_qwen");
constexpr transcribe_arch_ops kFunasrNano = named("funasr_nano");
constexpr transcribe_arch_ops kGraniteSpeech = named("granite_speech");
constexpr transcribe_arch_ops kGraniteSpeechNar = named("granite_speech_nar");

constexpr const transcribe_arch_ops* kRegistry[] = {
    &parakeet::kParakeetOps, &cohere::kCohereOps, &canary::kCanaryOps, &qwen3_asr::kQwen3AsrOps,
    &voxtral::kVoxtralOps, &kVoxtralRealtime, &kCanaryQwen, &whisper::kOps,
    &moonshine::kMoonshineOps, &moonshine_streaming::kMoonshineStreamingOps, &sensevoice::kSenseVoiceOps, &kFunasrNano,
    &gigaam::kGigaamOps, &kGraniteSpeech, &kGraniteSpeechNar, &medasr::kMedasrOps,
    &moss::kMossOps, &sortformer::kSortformerOps,
};

}  // namespace

std::span<const transcribe_arch_ops* const> arch_registry() { return kRegistry; }

const transcribe_arch_ops* find_arch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const transcribe_arch_ops* ops : kRegistry) {
    if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  }
  return nullptr;
}

}  // namespace transcribe
