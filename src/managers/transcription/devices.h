#pragma once
// How the accelerator settings reach the engines: the native engine's backends and the GPU device
// a model binds to, and the ONNX engines' process-wide accelerator preference.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wrapper/stenari.h"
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

}  // namespace vorsaline::managers
