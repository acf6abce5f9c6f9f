#pragma once
// How the accelerator settings reach the engines: the native engine's backends and the GPU device
// a model binds to, and the ONNX engines' process-wide accelerator preference; and the choices the
// settings window offers for them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wrapper/stenari.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::managers {

// Once at start-up: the engine's log lines go to the program's log, its backends are initialised.
void init_transcribe_backends();
// Copies `ort_accelerator` into the ONNX preference (sessions created afterwards use it).
void apply_ort_accelerator(const settings::AppSettings& settings);

// ["<backend>","id","<device id>"] or ["<backend>","name","<name>"], without spaces.
std::string device_identity(const stenari::DeviceInfo& device);
// The description, else the name.
std::string device_label(const stenari::DeviceInfo& device);
bool is_metal_backend(std::string_view backend);

// The stored GPU device when the accelerator is `gpu` and the device is still present.
std::optional<stenari::DeviceInfo> resolve_transcribe_gpu_device(settings::TranscribeAcceleratorSetting accelerator,
                                                                 const std::optional<std::string>& stored,
                                                                 const std::vector<stenari::DeviceInfo>& devices);
Result<stenari::DeviceInfo> device_by_index(int index, const std::vector<stenari::DeviceInfo>& devices);

// A GPU of the native engine: the identity `transcribe_gpu_device` stores, its label, its memory.
struct GpuDeviceOption {
  std::string id;
  std::string name;
  std::uint64_t total_vram_mb = 0;  // whole MiB
  bool operator==(const GpuDeviceOption&) const = default;
};

// The values the settings window offers for the three accelerator settings.
struct AvailableAccelerators {
  std::vector<std::string> transcribe;
  std::vector<std::string> ort;
  std::vector<GpuDeviceOption> gpu_devices;
};
OrderedJson to_json(const AvailableAccelerators& accelerators);

// The GPUs and integrated GPUs of the engine's device list, in its order.
std::vector<GpuDeviceOption> gpu_device_options(const std::vector<stenari::DeviceInfo>& devices);

// The engine's GPUs are enumerated at the first call of the process and kept: a GPU that appears
// later is offered after a restart. A call during the first enumeration waits for it.
AvailableAccelerators build_accelerator_options();
// Start-up's early enumeration, so that the settings window does not wait for it.
void warm_accelerator_options();

}  // namespace vorsaline::managers
