#pragma once
// Which microphones and outputs exist, and the configuration a microphone is opened with. Every
// call asks the audio host again; nothing is cached here.
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "src/base/result.h"

namespace vorsaline::audio_toolkit::audio {

using InputSampleFormat = platform::SampleFormat;
using InputStreamConfig = platform::StreamConfig;

// One row of the microphone list.
struct InputDeviceEntry {
  std::string index;  // position among the listed devices, from "0"
  std::string name;   // "Unknown" when the name cannot be read
  bool is_default = false;
  platform::DeviceHandle device;
};

// One row of the output list.
struct OutputDeviceEntry {
  std::string index;
  std::string name;
  platform::DeviceHandle device;
};

Result<std::vector<InputDeviceEntry>> list_input_devices(platform::AudioHost& host);
Result<std::vector<OutputDeviceEntry>> list_output_devices(platform::AudioHost& host);

// The device's default rate with the best-ranked format among the ranges that allow it
// (F32, then I16, then I32, then anything else; the earliest range wins a tie).
Result<InputStreamConfig> choose_input_config(platform::AudioHost& host, const platform::DeviceHandle& device);

}  // namespace vorsaline::audio_toolkit::audio
