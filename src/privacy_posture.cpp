/*
 * Works out from the settings which host each stage would send to, and derives local_only from the
 * three results. A stage that is switched off, or whose address is local, leaves its host empty.
 * Nothing is contacted; the answer rests on the configured addresses alone.
 */
#include "src/privacy_posture.h"

#include <variant>

#include "src/command_mode.h"
#include "src/settings/defaults.h"
#include "src/settings/privacy.h"

namespace vorsaline::privacy_posture {
namespace {

// An id that matches no provider gives the same empty result as a local address.
template <typename Provider>
std::optional<std::string> provider_host(const std::vector<Provider>& providers, const std::string& id) {
  for (const auto& p : providers)
    if (p.id == id) return remote_host(p.base_url);
  return std::nullopt;
}

Json host_json(const std::optional<std::string>& host) { return host ? Json(*host) : Json(nullptr); }

}  // namespace

std::optional<std::string> remote_host(std::string_view url) {
  // A host that the text rule and the HTTP client's parser read differently counts as remote.
  if (is_local_address(url)) return std::nullopt;
  return url_host(url);
}

PrivacyPosture privacy_posture(const settings::AppSettings& s) {
  PrivacyPosture out;
  if (s.transcription_mode == settings::TranscriptionMode::api)
    out.audio_host = provider_host(s.transcription_providers, s.transcription_provider_id);
  // The excluded provider is skipped before the lookup, so its base address plays no part.
  if (s.post_process_enabled && s.post_process_provider_id != settings::apple_intelligence_provider_id)
    out.text_host = provider_host(s.post_process_providers, s.post_process_provider_id);
  // Only a web address can yield a host; another kind of command target leaves command_host empty.
  if (auto command = command_mode::configured_target(s))
    if (const auto* web = std::get_if<command_mode::WebAddress>(&command->target)) out.command_host = remote_host(web->address);
  out.local_only = !out.audio_host && !out.text_host && !out.command_host;
  return out;
}

Json to_json(const PrivacyPosture& p) {
  return Json{{"local_only", p.local_only},
              {"audio_host", host_json(p.audio_host)},
              {"text_host", host_json(p.text_host)},
              {"command_host", host_json(p.command_host)}};
}

}  // namespace vorsaline::privacy_posture
