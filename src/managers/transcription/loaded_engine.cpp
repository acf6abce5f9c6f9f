/*
 * Keeps a process-wide count of live engines and tells which family a loaded engine belongs to.
 * The count hangs on a member built before the engine and destroyed after it, so an engine still
 * being torn down is counted.
 */
#include "src/managers/transcription/loaded_engine.h"

#include <atomic>
#include <utility>

namespace vorsaline::managers {
namespace {
std::atomic<int> g_alive{0};
}  // namespace

LoadedEngine::Alive::Alive() { g_alive.fetch_add(1); }
// The total stays the same: ownership passes to the new object, and the moved-from one subtracts
// nothing when destroyed.
LoadedEngine::Alive::Alive(Alive&& other) noexcept : owns(std::exchange(other.owns, false)) {}
LoadedEngine::Alive::~Alive() {
  if (owns) g_alive.fetch_sub(1);
}

LoadedEngine::LoadedEngine(Engine engine) : engine_(std::move(engine)) {}

LoadedEngine::LoadedEngine(LoadedEngine&& other) noexcept
    : alive_(std::move(other.alive_)), engine_(std::move(other.engine_)) {}

models::EngineType LoadedEngine::type() const {
  using E = models::EngineType;
  if (std::holds_alternative<olvane::onnx::parakeet::ParakeetModel>(engine_)) return E::Parakeet;
  if (std::holds_alternative<olvane::onnx::moonshine::model::MoonshineModel>(engine_)) return E::Moonshine;
  if (std::holds_alternative<olvane::onnx::moonshine::streaming::StreamingModel>(engine_)) return E::MoonshineStreaming;
  if (std::holds_alternative<olvane::onnx::sense_voice::SenseVoiceModel>(engine_)) return E::SenseVoice;
  if (std::holds_alternative<olvane::onnx::gigaam::GigaAmModel>(engine_)) return E::GigaAM;
  if (std::holds_alternative<olvane::onnx::canary::CanaryModel>(engine_)) return E::Canary;
  if (std::holds_alternative<olvane::onnx::cohere::CohereModel>(engine_)) return E::Cohere;
  // StenariEngine is the one alternative not tested above; a newly added alternative without its
  // own test would be reported as Stenari.
  return E::Stenari;
}

int LoadedEngine::alive() { return g_alive.load(); }

}  // namespace vorsaline::managers
