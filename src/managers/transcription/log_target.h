#pragma once
// The log target of the transcription manager and the parts it runs: devices, engine runs and the
// live stream.
#include <string_view>

namespace vorsaline::managers {

inline constexpr std::string_view kTranscriptionTarget = "keffa_app_lib::managers::transcription";

}  // namespace vorsaline::managers
