#include "src/managers/transcription/loaded_engine.h"

#include <atomic>
#include <utility>

namespace vorsaline::managers {
namespace {
std::atomic<int> g_alive{0};
}  // namespace

LoadedEngine::Alive::Alive() { g_alive.fetch_add(1); }
LoadedEngine::Alive::Alive(Alive&& other) noexcept : owns(std::exchange(other.owns, false)) {}
LoadedEngine::Alive::~Alive() {
  if (owns) g_alive.fetch_sub(1);
}

LoadedEngine::LoadedEngine(Engine engine) : engine_(std::move(engine)) {}

LoadedEngine::LoadedEngine(LoadedEngine&& other) noexcept
    : alive_(std::move(other.alive_)), engine_(std::move(other.engine_)) {}

models::EngineType LoadedEngine::type() const {
  if (std::holds_alternative<StenariEngine>(engine_)) return models::EngineType::Stenari;
  if (std::holds_alternative<olvane::onnx::moonshine::model::MoonshineModel>(engine_)) return models::EngineType::Moonshine;
  if (std::holds_alternative<olvane::onnx::moonshine::streaming::StreamingModel>(engine_))
    return models::EngineType::MoonshineStreaming;
  return models::EngineType::Parakeet;
}

int LoadedEngine::alive() { return g_alive.load(); }

}  // namespace vorsaline::managers
