#pragma once
// How each engine family is run on a take: its options (language, translation, limits), whether
// the take is cut into pieces first, and how its result becomes a transcript.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/settings/app_settings.h"
#include "src/take_transcript.h"

namespace vorsaline::managers {

// What the caller read of a native model before the run.
struct NativeFacts {
  std::string architecture;
  std::vector<std::string> languages;
  bool can_translate = false;
};

struct EngineRun {
  TakeTranscript transcript;
  std::optional<std::string> detected_language;  // native engine only
  bool translated = false;
};

// The samples are never empty here. Errors are the family's failure texts.
Result<EngineRun> run_engine(LoadedEngine& engine, std::span<const float> samples, const settings::AppSettings& settings,
                             const std::string& intent, const NativeFacts& native);

std::vector<TimedSegment> native_segments_to_timed(const std::vector<stenari::Segment>& segments);

}  // namespace vorsaline::managers
