#pragma once
// The engine that the transcription manager keeps in memory, whichever family it is.
#include <variant>

#include "engine/wrapper/stenari.h"
#include "onnx/canary/canary.h"
#include "onnx/cohere/cohere.h"
#include "onnx/gigaam/gigaam.h"
#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"
#include "onnx/parakeet/parakeet.h"
#include "onnx/sense_voice/sense_voice.h"
#include "src/managers/model/model_info.h"

namespace vorsaline::managers {

// A native model with its session.
struct StenariEngine {
  stenari::Model model;
  stenari::Session session;
};

// The engine of one family. Only the families this build has engines for have a variant; a model
// of another family fails to load with its family's message.
class LoadedEngine {
 public:
  using Engine = std::variant<StenariEngine,
                              olvane::onnx::parakeet::ParakeetModel,
                              olvane::onnx::moonshine::model::MoonshineModel,
                              olvane::onnx::moonshine::streaming::StreamingModel,
                              olvane::onnx::sense_voice::SenseVoiceModel,
                              olvane::onnx::gigaam::GigaAmModel,
                              olvane::onnx::canary::CanaryModel,
                              olvane::onnx::cohere::CohereModel>;
  explicit LoadedEngine(Engine engine);
  LoadedEngine(LoadedEngine&& other) noexcept;
  LoadedEngine& operator=(LoadedEngine&&) = delete;
  LoadedEngine(const LoadedEngine&) = delete;

  models::EngineType type() const;
  Engine& engine() { return engine_; }

  // Engines alive in this process (moved-from shells not counted).
  static int alive();

 private:
  // Counts this engine until its members are gone; declared first, so destroyed last.
  struct Alive {
    bool owns = true;
    Alive();
    Alive(Alive&& other) noexcept;
    ~Alive();
  };
  Alive alive_;
  Engine engine_;
};

}  // namespace vorsaline::managers
