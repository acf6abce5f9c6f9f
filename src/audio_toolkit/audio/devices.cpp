/*
 * Queries the audio host for devices and picks the configuration for capture. Both listings walk
 * the host's full device list, keep the devices that offer at least one configuration in the
 * wanted direction, and number the survivors. choose_input_config stays at the device's default
 * rate and only looks for a better sample format there, falling back to the device default when it
 * finds none.
 */
#include "src/audio_toolkit/audio/devices.h"

#include <optional>

#include "src/audio_toolkit/audio/log_target.h"
#include "src/base/logging.h"

namespace vorsaline::audio_toolkit::audio {

namespace {

// A failed query counts as no input, so one unreadable device is left out without failing the
// whole listing.
bool offers_input(platform::AudioHost& host, const platform::DeviceHandle& d) {
  auto ranges = host.supported_input_configs(d);
  return ranges && !ranges->empty();
}

bool offers_output(platform::AudioHost& host, const platform::DeviceHandle& d) {
  auto ranges = host.supported_output_configs(d);
  return ranges && !ranges->empty();
}

int format_rank(InputSampleFormat f) {
  switch (f) {
    case InputSampleFormat::F32: return 4;
    case InputSampleFormat::I16: return 3;
    case InputSampleFormat::I32: return 2;
    default: return 1;
  }
}

}  // namespace

// A missing or unnamed default device is no error: the rows are still returned, with no default
// name to match against.
Result<std::vector<InputDeviceEntry>> list_input_devices(platform::AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device()) {
    if (auto name = host.device_name(*d)) default_name = *name;
  }
  auto all = host.devices();
  if (!all) return fail(all.error());
  std::vector<InputDeviceEntry> rows;
  for (const auto& d : *all) {
    if (!offers_input(host, d)) continue;
    auto name = host.device_name(d);
    std::string shown = name ? *name : "Unknown";
    // The default is recognised by its name, not by its handle.
    bool is_default = default_name && *default_name == shown;
    // The index is the number of rows kept so far, so filtered devices leave no gaps: if the
    // second of three devices has no input, the others become "0" and "1".
    rows.push_back(InputDeviceEntry{std::to_string(rows.size()), std::move(shown), is_default, d});
  }
  return rows;
}

Result<std::vector<OutputDeviceEntry>> list_output_devices(platform::AudioHost& host) {
  auto all = host.devices();
  if (!all) return fail(all.error());
  std::vector<OutputDeviceEntry> rows;
  for (const auto& d : *all) {
    if (!offers_output(host, d)) continue;
    auto name = host.device_name(d);
    rows.push_back(OutputDeviceEntry{std::to_string(rows.size()), name ? *name : "Unknown", d});
  }
  return rows;
}

Result<InputStreamConfig> choose_input_config(platform::AudioHost& host, const platform::DeviceHandle& device) {
  // Without a default configuration there is no target rate, so this failure is passed on, whereas
  // the later ones fall back to base.
  auto base = host.default_input_config(device);
  if (!base) return fail(base.error());
  const std::uint32_t target = base->sample_rate;
  auto ranges = host.supported_input_configs(device);
  if (!ranges) {
    log::warn(kTarget, "Could not enumerate input configs ({}), using device default", ranges.error());
    return *base;
  }
  const platform::SupportedConfigRange* best = nullptr;
  for (const auto& r : *ranges) {
    // For a default of 48000 Hz, an F32 range of 16000 to 16000 is skipped and an I16 range of
    // 44100 to 48000 is kept, so I16 is chosen despite its lower rank.
    if (r.min_sample_rate > target || target > r.max_sample_rate) continue;
    if (!best || format_rank(r.sample_format) > format_rank(best->sample_format)) best = &r;
  }
  if (!best) {
    log::warn(kTarget, "No supported config matched device default rate {}, using default config", target);
    return *base;
  }
  return InputStreamConfig{best->channels, target, best->buffer_size, best->sample_format};
}

}  // namespace vorsaline::audio_toolkit::audio
