/*
 * Lets the page choose and inspect microphones, output devices and sounds, by way of a table of
 * commands that is handed to the dispatcher. Bodies that touch devices fetch the audio host or the
 * recording manager anew and run inside a wrapper that turns exceptions into error answers.
 * Choices are kept in the settings, where an absent device stands for the system default, while
 * the page sees the word "default" instead. The order of applying and storing differs between
 * commands and matters: microphone mode and channel are applied first, the selected microphone is
 * stored first.
 */
#include "src/commands/audio.h"

#include <exception>

#include "src/audio_feedback.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"

namespace vorsaline::commands {

namespace {

constexpr std::string_view kAudioTarget = "keffa_app_lib::commands::audio";

using audio_toolkit::audio::make_one_shot;
using AudioServicesPtr = std::shared_ptr<AudioCommandServices>;

// Runs device work on the command's own thread (a command body may block); a task that ends
// without a result is "audio task join failed: {}".
template <typename T>
Result<T> run_blocking(std::function<Result<T>()> work) {
  // Nothing thrown by the work leaves this function: a standard exception adds its text to the
  // message, and anything else gets a fixed wording. Ordinary errors returned by the work pass
  // through unchanged.
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(std::string("audio task join failed: ") + e.what());
  } catch (...) {
    return fail(std::string("audio task join failed: the task panicked"));
  }
}

Json device_entry(std::string index, std::string name, bool is_default) {
  Json j = Json::object();
  j["index"] = std::move(index);
  j["name"] = std::move(name);
  j["is_default"] = is_default;
  return j;
}

// A made-up row that belongs to no device. Its index "default" is a word, so it cannot collide
// with a numeric index, and choosing its row lets the system decide.
Json default_entry() { return device_entry("default", "Default", true); }

// The page's word for "no particular device" becomes an empty optional, which is what the settings
// hold. device_answer is the reverse, so a choice of "default" is stored as empty and reads back
// as "default".
std::optional<std::string> device_choice(const std::string& name) {
  if (name == "default") return std::nullopt;
  return name;
}

std::string device_answer(const std::optional<std::string>& v) { return v ? *v : std::string("default"); }

// Folds only A to Z and does not depend on the locale; bytes outside ASCII must match exactly.
// "DEFAULT" equals "default", while "É" and "é" differ.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Json> microphones(const AudioServicesPtr& s) {
  return run_blocking<Json>([s]() -> Result<Json> {
    auto host = s->host();
    if (!host) return fail("Failed to list audio devices: " + host.error());
    auto rows = audio_toolkit::audio::list_input_devices(**host);
    if (!rows) return fail("Failed to list audio devices: " + rows.error());
    // The "default" row always comes first, so two devices give three rows, and a machine without
    // any microphone still offers one choice.
    Json out = Json::array({default_entry()});
    for (const auto& r : *rows) out.push_back(device_entry(r.index, r.name, r.is_default));
    return out;
  });
}

Result<Json> outputs(const AudioServicesPtr& s) {
  return run_blocking<Json>([s]() -> Result<Json> {
    auto host = s->host();
    if (!host) return fail("Failed to list output devices: " + host.error());
    auto rows = audio_toolkit::audio::list_output_devices(**host);
    if (!rows) return fail("Failed to list output devices: " + rows.error());
    Json out = Json::array({default_entry()});
    // The flag is fixed to false here, unlike in the microphone list, so the made-up first row is
    // the only one marked as default.
    for (const auto& r : *rows) out.push_back(device_entry(r.index, r.name, false));
    return out;
  });
}

// Answers how many channels the device would be opened with. A device that cannot be found counts
// as one channel, so that the page still has a usable number, whereas a failing host, listing or
// configuration is an error.
Result<Json> microphone_channels(const AudioServicesPtr& s, std::string device_name) {
  return run_blocking<Json>([s, device_name]() -> Result<Json> {
    auto host = s->host();
    if (!host) return fail("Failed to list audio devices: " + host.error());
    std::optional<platform::DeviceHandle> device;
    // The default is resolved through the host and not through the list, because the word
    // "default" is no device's row there.
    if (ascii_iequals(device_name, "default")) {
      auto d = (*host)->default_input_device();
      // No default input, as on a machine without a microphone, is an ordinary state and not a
      // failure.
      if (!d) return Json(1);
      device = *d;
    } else {
      auto rows = audio_toolkit::audio::list_input_devices(**host);
      if (!rows) return fail("Failed to list audio devices: " + rows.error());
      for (const auto& r : *rows) {
        // Names are compared exactly and the first match wins, so of two devices with the same
        // name the one listed first is measured.
        if (r.name == device_name) {
          device = r.device;
          break;
        }
      }
      // Reached with a name that is no longer listed, for instance after the device was unplugged.
      if (!device) return Json(1);
    }
    // The count comes from the configuration picked for this device, not from a maximum the
    // hardware may claim.
    auto config = audio_toolkit::audio::choose_input_config(**host, *device);
    if (!config) return fail("Failed to get microphone config: " + config.error());
    return Json(config->channels);
  });
}

// Shared frame for the commands that change the recording manager. The prefix stands in front of
// the error whether the manager could not be obtained or the step itself failed, so the page sees
// one wording for both. Success is a JSON null.
Result<Json> with_manager(const AudioServicesPtr& s, std::string_view prefix,
                          std::function<Status(managers::AudioRecordingManager&)> step) {
  // The prefix is copied into a std::string, which makes joining it to the error with "+"
  // possible.
  return run_blocking<Json>([s, prefix = std::string(prefix), step]() -> Result<Json> {
    auto m = s->manager();
    if (!m) return fail(prefix + m.error());
    if (auto st = step(**m); !st) return fail(prefix + st.error());
    return Json(nullptr);
  });
}

void store(const AudioServicesPtr& s, const std::function<void(settings::AppSettings&)>& change) {
  // A failed write is the store's to report; the commands answer as if it held.
  (void)s->settings.update(change);
}

}  // namespace

bool custom_sound_exists(const AudioCommandServices& services, const std::string& name) {
  auto dir = services.app_data_dir();
  if (!dir) return false;
  // With the error code, a folder that cannot be read gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists(*dir / ("custom_" + name + ".wav"), ec);
}

Status register_audio_commands(ipc::Dispatcher& d, AudioServicesPtr s) {
  using ipc::CommandContext;
  // One row per command: its name, the types of its parameters, the type of its answer, and the
  // body. The closures hold the shared services, which keeps them alive as long as the commands
  // are registered.
  struct Registration {
    std::string_view name;
    std::vector<std::string_view> params;
    std::string_view result;
    ipc::CommandBody body;
  };
  std::vector<Registration> all = {
      {"update_microphone_mode", {"bool"}, "null",
       [s](const CommandContext& c) -> Result<Json> {
         const bool always_on = c.get<bool>("always_on");
         // Stored only once applied: a stored always-on that cannot open would fail every start.
         auto applied = with_manager(s, "Failed to update microphone mode: ", [always_on](auto& m) {
           return m.update_mode(always_on ? managers::MicrophoneMode::AlwaysOn : managers::MicrophoneMode::OnDemand);
         });
         // On failure the error goes back and the stored mode stays as it was, so the settings
         // still describe the mode that last worked.
         if (!applied) return applied;
         store(s, [always_on](settings::AppSettings& x) { x.always_on_microphone = always_on; });
         return Json(nullptr);
       }},
      {"get_microphone_mode", {}, "bool",
       [s](const CommandContext&) -> Result<Json> { return Json(s->settings.get().always_on_microphone); }},
      {"get_windows_microphone_permission_status", {}, "WindowsMicrophonePermissionStatus",
       [](const CommandContext&) -> Result<Json> {
         Json j = Json::object();
         // Fixed answers: the question has a meaning only on Windows, and "supported" tells the
         // page to ignore the other fields.
         j["supported"] = false;
         j["overall_access"] = "unknown";
         j["device_access"] = "unknown";
         j["app_access"] = "unknown";
         j["desktop_app_access"] = "unknown";
         return j;
       }},
      {"open_microphone_privacy_settings", {}, "null",
       [](const CommandContext&) -> Result<Json> {
         return fail("Opening microphone privacy settings is only supported on Windows");
       }},
      {"get_available_microphones", {}, "AudioDevice[]",
       [s](const CommandContext&) -> Result<Json> { return microphones(s); }},
      {"set_selected_microphone", {"string"}, "null",
       [s](const CommandContext& c) -> Result<Json> {
         auto choice = device_choice(c.get<std::string>("device_name"));
         // The manager's update takes no device name, so the choice has to be in the settings
         // before it is called. If the update then fails, the page gets the error but the new
         // choice stays stored.
         store(s, [&](settings::AppSettings& x) { x.selected_microphone = choice; });
         return with_manager(s, "Failed to update selected device: ",
                             [](auto& m) { return m.update_selected_device(); });
       }},
      {"get_selected_microphone", {}, "string",
       [s](const CommandContext&) -> Result<Json> { return Json(device_answer(s->settings.get().selected_microphone)); }},
      {"get_recording_microphone", {}, "string | null",
       [s](const CommandContext&) -> Result<Json> {
         auto m = s->manager();
         // Being unable to reach the manager is answered like "nothing to name", with null and not
         // with an error.
         if (!m) return Json(nullptr);
         auto name = (*m)->recording_microphone();
         return name ? Json(*name) : Json(nullptr);
       }},
      {"get_available_output_devices", {}, "AudioDevice[]",
       [s](const CommandContext&) -> Result<Json> { return outputs(s); }},
      {"set_selected_output_device", {"string"}, "null",
       [s](const CommandContext& c) -> Result<Json> {
         auto choice = device_choice(c.get<std::string>("device_name"));
         store(s, [&](settings::AppSettings& x) { x.selected_output_device = choice; });
         return Json(nullptr);
       }},
      {"get_selected_output_device", {}, "string",
       [s](const CommandContext&) -> Result<Json> {
         return Json(device_answer(s->settings.get().selected_output_device));
       }},
      {"play_test_sound", {"string"}, "none",
       [s](const CommandContext& c) -> Result<Json> {
         const auto type = c.get<std::string>("sound_type");
         // Any other type is logged and answered with null; like the failures below, it never
         // reaches the page as an error.
         if (type != "start" && type != "stop") {
           log::warn(kAudioTarget, "Unknown sound type: {}", type);
           return Json(nullptr);
         }
         auto host = s->host();
         if (!host) {
           log::error("keffa_app_lib::audio_feedback", "Failed to play sound '{}': {}", type, host.error());
           return Json(nullptr);
         }
         audio_feedback::FeedbackContext app{*host, s->resolve_resource, s->app_data_dir, s->settings.get};
         // The theme is read at the time of the call, so a theme changed a moment ago is the one
         // heard. If no path is found, nothing is played and the answer is the same null.
         if (auto path = audio_feedback::resolve_sound_path(app, s->settings.get().sound_theme, type == "stop")) {
           audio_feedback::play_feedback_sound(app, *path);
         }
         return Json(nullptr);
       }},
      {"check_custom_sounds", {}, "CustomSounds",
       [s](const CommandContext&) -> Result<Json> {
         Json j = Json::object();
         j["start"] = custom_sound_exists(*s, "start");
         j["stop"] = custom_sound_exists(*s, "stop");
         return j;
       }},
      {"set_clamshell_microphone", {"string"}, "null",
       [s](const CommandContext& c) -> Result<Json> {
         auto choice = device_choice(c.get<std::string>("device_name"));
         // Only stored; unlike the selected microphone, this choice does not make the manager
         // update anything here.
         store(s, [&](settings::AppSettings& x) { x.clamshell_microphone = choice; });
         return Json(nullptr);
       }},
      {"get_clamshell_microphone", {}, "string",
       [s](const CommandContext&) -> Result<Json> { return Json(device_answer(s->settings.get().clamshell_microphone)); }},
      {"is_recording", {}, "bool",
       [s](const CommandContext&) -> Result<Json> {
         auto m = s->manager();
         // Without a manager the left side is already false, and the pointer is not touched.
         return Json(m && (*m)->is_recording());
       }},
      {"get_microphone_channels", {"string"}, "u16",
       [s](const CommandContext& c) -> Result<Json> { return microphone_channels(s, c.get<std::string>("device_name")); }},
      {"set_selected_channel", {"u16 | null"}, "null",
       [s](const CommandContext& c) -> Result<Json> {
         // Null from the page becomes an empty optional and is passed on as such, to the manager
         // and then to the settings. As with the mode, a choice the manager refuses is not stored.
         const auto channel = c.get_optional<std::uint16_t>("channel");
         auto applied = with_manager(s, "Failed to update channel selection: ",
                                     [channel](auto& m) { return m.update_selected_channel(channel); });
         if (!applied) return applied;
         store(s, [channel](settings::AppSettings& x) { x.selected_channel = channel; });
         return Json(nullptr);
       }},
  };
  for (auto& r : all) {
    // Moving the body empties the row, so the table serves for one pass only. The first failure
    // ends the loop; rows before it stay registered and rows after it are not tried.
    if (auto st = d.register_body(r.name, r.params, r.result, std::move(r.body)); !st) return st;
  }
  return {};
}

}  // namespace vorsaline::commands
