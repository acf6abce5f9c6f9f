/*
 * Checks which hosts the settings would send audio, text and spoken commands to. A case starts
 * from settings under which nothing leaves the computer, applies the small setters below, and
 * compares the whole PrivacyPosture: the local_only flag, then the audio, text and command hosts.
 * An empty posture stands for nothing leaving. A stage counts only when it is switched on, its
 * provider or target is found, and the address is not this computer.
 */
#include "src/privacy_posture.h"

#include <functional>

#include <gtest/gtest.h>

namespace vorsaline::privacy_posture {
namespace src_privacy_posture_test {
namespace {

using settings::AppSettings;

// Local transcription, no formatting, command mode off: nothing leaves.
AppSettings quiet() {
  // The three switches are set by hand, so the cases do not rest on the defaults of AppSettings.
  AppSettings s;
  s.transcription_mode = settings::TranscriptionMode::local;
  s.post_process_enabled = false;
  s.command_mode = false;
  return s;
}

void formatting_at(AppSettings& s, const std::string& url) {
  s.post_process_enabled = true;
  // The selected id and the listed provider's id must agree for the address to count. Some cases
  // change the selection afterwards to break that match.
  s.post_process_provider_id = "custom";
  settings::PostProcessProvider p;
  p.id = "custom";
  p.base_url = url;
  s.post_process_providers = {p};
}

void transcribing_at(AppSettings& s, const std::string& id, const std::string& url) {
  s.transcription_mode = settings::TranscriptionMode::api;
  // The provider below is listed as "cloud" whatever id is passed, so passing "nobody" selects a
  // provider that does not exist.
  s.transcription_provider_id = id;
  settings::TranscriptionProvider p;
  p.id = "cloud";
  p.base_url = url;
  s.transcription_providers = {p};
}

void commanding(AppSettings& s, const std::string& wake, const std::string& target) {
  s.command_mode = true;
  // A phrase of blanks alone counts as none and keeps the command host out of the result, even
  // with a web target.
  s.command_mode_wake_phrase = wake;
  s.command_mode_target = target;
}

TEST(PrivacyPosture, ReportsTheHostOfEachStageThatLeaves) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> set;
    PrivacyPosture want;
  } cases[] = {
      {"nothing on", [](AppSettings&) {}, {}},
      {"localhost with port and path", [](AppSettings& s) { formatting_at(s, "http://localhost:11434/v1/chat"); }, {}},
      {"user info, capitals, port, path",
       [](AppSettings& s) { formatting_at(s, "https://me:pw@API.Example.COM:8443/v1"); },
       {false, {}, "api.example.com", {}}},
      {"bracketed IPv6 loopback", [](AppSettings& s) { formatting_at(s, "http://[::1]:8080/v1"); }, {}},
      {"other 127 address", [](AppSettings& s) { formatting_at(s, "http://127.0.0.2/v1"); }, {}},
      {"all zeros", [](AppSettings& s) { formatting_at(s, "http://0.0.0.0:9000"); }, {}},
      {"long IPv6 loopback",
       [](AppSettings& s) { formatting_at(s, "http://[0:0:0:0:0:0:0:1]/v1"); },
       {false, {}, "[0:0:0:0:0:0:0:1]", {}}},
      // Local by the text rule, refused by the HTTP client's parser: not counted as this computer.
      {"port the client refuses",
       [](AppSettings& s) { formatting_at(s, "http://localhost:99999/v1"); },
       {false, {}, "localhost", {}}},
      {"shortened loopback", [](AppSettings& s) { formatting_at(s, "http://127.1/"); }, {false, {}, "127.1", {}}},
      {"on-device formatting",
       [](AppSettings& s) {
         // The remote address stays in the list, so the empty result shows that a listed provider
         // does not count unless it is selected.
         formatting_at(s, "https://api.example.com");
         s.post_process_provider_id = "apple_intelligence";
       },
       {}},
      {"formatting provider unknown",
       [](AppSettings& s) {
         formatting_at(s, "https://api.example.com");
         // No listed provider has this id, so there is no address to report.
         s.post_process_provider_id = "gone";
       },
       {}},
      {"formatting off keeps its provider home",
       [](AppSettings& s) {
         formatting_at(s, "https://api.example.com");
         // Must follow formatting_at, which switches formatting on.
         s.post_process_enabled = false;
       },
       {}},
      {"cloud transcription",
       [](AppSettings& s) { transcribing_at(s, "cloud", "https://Audio.Example.org/v1"); },
       {false, "audio.example.org", {}, {}}},
      {"cloud transcription with unknown provider",
       [](AppSettings& s) { transcribing_at(s, "nobody", "https://audio.example.org/v1"); },
       {}},
      {"command mode to a web address",
       [](AppSettings& s) { commanding(s, "hey computer", "https://Hooks.Example.net/run"); },
       {false, {}, {}, "hooks.example.net"}},
      {"command mode with empty wake phrase",
       [](AppSettings& s) { commanding(s, "  ", "https://hooks.example.net/run"); },
       {}},
      {"command mode to a program", [](AppSettings& s) { commanding(s, "hey computer", "/usr/bin/ask --now"); }, {}},
      {"command mode to this computer",
       [](AppSettings& s) { commanding(s, "hey computer", "http://127.0.0.1:5000/"); },
       {}},
      {"every stage",
       [](AppSettings& s) {
         // Three different hosts, so that a swap between the stages would show.
         transcribing_at(s, "cloud", "https://a.example");
         formatting_at(s, "https://t.example");
         commanding(s, "hey", "https://c.example");
       },
       {false, "a.example", "t.example", "c.example"}},
  };
  for (const auto& c : cases) {
    AppSettings s = quiet();
    c.set(s);
    EXPECT_EQ(privacy_posture(s), c.want) << c.what;
  }
}

TEST(PrivacyPosture, SerialisesAbsentHostsAsNull) {
  // An absent host is written as null rather than left out, so a reader finds the same four names
  // in both cases.
  EXPECT_EQ(to_json({false, "a.example", {}, {}}),
            (Json{{"local_only", false}, {"audio_host", "a.example"}, {"text_host", nullptr}, {"command_host", nullptr}}));
}

}  // namespace
}  // namespace src_privacy_posture_test
}  // namespace vorsaline::privacy_posture
