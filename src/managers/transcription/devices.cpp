/*
 * Turns the compute devices that stenari reports into choices for the settings, and a stored
 * choice back into a device for a model load. The link between the two is the string from
 * device_identity: the option list hands it out as an id, and the later lookup builds it again for
 * each GPU and compares. The backends are initialised separately, with their log messages routed
 * into the application's log. The only state kept here is the GPU list, which is built once and
 * then reused.
 */
#include "src/managers/transcription/devices.h"

#include <fmt/format.h>

#include "onnx/session/session.h"
#include "src/base/json_util.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/managers/transcription/log_target.h"

namespace vorsaline::managers {
namespace {

bool is_gpu_kind(const stenari::DeviceInfo& d) { return d.type == 1 || d.type == 2; }

// Error leaves the switch by break, so a value outside the four levels is also logged as an error.
log::Level level_of(stenari::logging::Level level) {
  switch (level) {
    case stenari::logging::Level::debug: return log::Level::debug;
    case stenari::logging::Level::info: return log::Level::info;
    case stenari::logging::Level::warn: return log::Level::warn;
    case stenari::logging::Level::error: break;
  }
  return log::Level::error;
}

}  // namespace

void init_transcribe_backends() {
  // Installed before init so that messages from the initialisation itself reach the log. The text
  // goes in as an argument to "{}", since braces in it would otherwise be read as format fields.
  stenari::logging::set_handler([](stenari::logging::Level level, std::string_view target, std::string_view message) {
    log::log(level_of(level), target, "{}", message);
  });
  if (auto st = stenari::init(); !st) {
    log::warn(kTranscriptionTarget, "Failed to initialize stenari backends: {}", st.error().display());
    return;
  }
  const auto devices = stenari::devices();
  std::string list;
  for (const auto& d : devices) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", d.name, d.backend);
  }
  log::info(kTranscriptionTarget, "stenari initialized with {} compute device(s): [{}]", devices.size(), list);
}

void apply_ort_accelerator(const settings::AppSettings& settings) {
  log::info(kTranscriptionTarget, "stenari accelerator preference: {} (applied on next model load)",
            settings::choice_name(settings.transcribe_accelerator));
  // The cast carries the number over unchanged, so both enums must keep the same values for the
  // same choices.
  olvane::onnx::session::set_accelerator(static_cast<olvane::onnx::session::Accelerator>(settings.ort_accelerator));
  log::info(kTranscriptionTarget, "ORT accelerator set to: {}", settings::choice_name(settings.ort_accelerator));
}

// The result is compact JSON such as ["B","id","7"], or ["B","name","X"] without a device id; the
// tag keeps an id from matching an equal name. Changing this format makes stored choices
// unmatched. Invalid UTF-8 is replaced, because dump would otherwise throw.
std::string device_identity(const stenari::DeviceInfo& device) {
  Json j = Json::array({device.backend});
  if (device.device_id) {
    j.push_back("id");
    j.push_back(*device.device_id);
  } else {
    j.push_back("name");
    j.push_back(device.name);
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string device_label(const stenari::DeviceInfo& device) {
  return device.description.empty() ? device.name : device.description;
}

bool is_metal_backend(std::string_view backend) {
  const std::string lower = ascii_lower(backend);
  return lower.starts_with("mtl") || lower.find("metal") != std::string::npos;
}

// An empty result means automatic selection. If two GPUs share an identity, the first one listed
// wins.
std::optional<stenari::DeviceInfo> resolve_transcribe_gpu_device(settings::TranscribeAcceleratorSetting accelerator,
                                                                 const std::optional<std::string>& stored,
                                                                 const std::vector<stenari::DeviceInfo>& devices) {
  if (accelerator != settings::TranscribeAcceleratorSetting::gpu || !stored) return std::nullopt;
  for (const auto& d : devices)
    if (is_gpu_kind(d) && device_identity(d) == *stored) return d;
  log::warn(kTranscriptionTarget, "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
            *stored);
  return std::nullopt;
}

OrderedJson to_json(const AvailableAccelerators& a) {
  OrderedJson gpus = OrderedJson::array();
  for (const auto& g : a.gpu_devices)
    gpus.push_back(OrderedJson{{"id", g.id}, {"name", g.name}, {"total_vram_mb", g.total_vram_mb}});
  OrderedJson j = OrderedJson::object();
  j["transcribe"] = a.transcribe;
  j["ort"] = a.ort;
  j["gpu_devices"] = std::move(gpus);
  return j;
}

std::vector<GpuDeviceOption> gpu_device_options(const std::vector<stenari::DeviceInfo>& devices) {
  std::vector<GpuDeviceOption> out;
  // Bytes become whole mebibytes, rounded down: 8589934592 gives 8192.
  for (const auto& d : devices)
    if (is_gpu_kind(d)) out.push_back({device_identity(d), device_label(d), d.memory_total / (1024 * 1024)});
  return out;
}

AvailableAccelerators build_accelerator_options() {
  // Filled on the first call and kept until the process ends, so a GPU added later is not listed.
  static const std::vector<GpuDeviceOption> gpus = gpu_device_options(stenari::devices());
  AvailableAccelerators a;
  a.transcribe = {"auto", "cpu", "gpu"};
  // This build's ONNX Runtime has the CPU execution provider only.
  a.ort = {"cpu"};
  a.gpu_devices = gpus;
  return a;
}

void warm_accelerator_options() { (void)build_accelerator_options(); }

Result<stenari::DeviceInfo> device_by_index(int index, const std::vector<stenari::DeviceInfo>& devices) {
  for (const auto& d : devices) {
    // Matches the device's own index field, not its position in the vector.
    if (d.index != index) continue;
    if (d.type == 3 || d.type == 4) return fail(fmt::format("Device index {} ({}) cannot host a model", index, d.backend));
    return d;
  }
  return fail(fmt::format("No compute device with index {} (see --list-devices)", index));
}

}  // namespace vorsaline::managers
