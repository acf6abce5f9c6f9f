#pragma once
// Which stages of a dictation leave this computer, and for which host: the recording (cloud
// transcription), the transcript (formatting by a language model) and a command-mode request.
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json_util.h"
#include "src/settings/app_settings.h"

namespace vorsaline::privacy_posture {

struct PrivacyPosture {
  bool local_only = true;
  std::optional<std::string> audio_host;
  std::optional<std::string> text_host;
  std::optional<std::string> command_host;
  bool operator==(const PrivacyPosture&) const = default;
};

// The host an address sends to, lower-cased with IPv6 brackets kept; none when it stays on this
// computer or names no host.
std::optional<std::string> remote_host(std::string_view url);

// The posture of the settings as given (the caller applies a temporary engine switch first).
PrivacyPosture privacy_posture(const settings::AppSettings& settings);

// {"local_only", "audio_host", "text_host", "command_host"}; an absent host is null.
Json to_json(const PrivacyPosture& posture);

}  // namespace vorsaline::privacy_posture
