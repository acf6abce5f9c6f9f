#pragma once
// The log target of the recording side: the recorder, its capture stream and the device list.
#include <string_view>

namespace vorsaline::audio_toolkit::audio {

inline constexpr std::string_view kTarget = "keffa_app_lib::audio_toolkit::audio::recorder";

}  // namespace vorsaline::audio_toolkit::audio
