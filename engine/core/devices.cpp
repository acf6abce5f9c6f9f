// The interface's device functions, over the tensor library's device registry.
#include <string>

#include "core/contain.h"
#include "core/loader.h"
#include "core/records.h"
#include "ggml-backend.h"
#include "runtime/backends.h"

namespace {

// The public handle is the registry's own pointer under another type, so nothing is allocated and
// the caller has nothing to free.
ggml_backend_dev_t as_ggml(transcribe_device* device) { return reinterpret_cast<ggml_backend_dev_t>(device); }

bool non_empty(const char* s) { return s != nullptr && *s != '\0'; }

// Plain GPUs, and device types without a case here, are reported as GPU.
int32_t public_type(enum ggml_backend_dev_type type) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return TRANSCRIBE_DEVICE_CPU;
    case GGML_BACKEND_DEVICE_TYPE_IGPU: return TRANSCRIBE_DEVICE_IGPU;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return TRANSCRIBE_DEVICE_ACCEL;
    default: return TRANSCRIBE_DEVICE_GPU;
  }
}

}  // namespace

extern "C" {

// Initialisation runs first because it loads the CPU backend, which the count should include. An
// exception is logged by contain and answered with 0.
int transcribe_device_count(void) {
  int count = 0;
  const transcribe_status status = transcribe::contain("transcribe_device_count", [&] {
    transcribe::init_once();
    count = static_cast<int>(ggml_backend_dev_count());
    return TRANSCRIBE_STATUS_OK;
  });
  return status == TRANSCRIBE_STATUS_OK ? count : 0;
}

// Valid indices run from 0 to the count minus one. An index past the end leaves the device null
// with an OK status, so the caller gets null without an error line.
transcribe_device* transcribe_device_get(int index) {
  if (index < 0) return nullptr;
  ggml_backend_dev_t device = nullptr;
  const transcribe_status status = transcribe::contain("transcribe_device_get", [&] {
    transcribe::init_once();
    if (static_cast<size_t>(index) < ggml_backend_dev_count()) device = ggml_backend_dev_get(static_cast<size_t>(index));
    return TRANSCRIBE_STATUS_OK;
  });
  return status == TRANSCRIBE_STATUS_OK ? reinterpret_cast<transcribe_device*>(device) : nullptr;
}

// The caller must set struct_size beforehand, since it is checked before anything is written.
transcribe_status transcribe_device_get_info(transcribe_device* device, transcribe_device_info* info) {
  if (info == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (info->struct_size < transcribe::kMinDeviceInfo) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  return transcribe::contain("transcribe_device_get_info", [&] {
    ggml_backend_dev_t dev = as_ggml(device);
    // A handle the registry does not know is refused before ggml reads through it.
    if (!transcribe::device_is_registered(dev)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    const char* kind = transcribe::backend_kind_name(transcribe::device_backend_kind(dev));
    const char* own_name = ggml_backend_dev_name(dev);
    const char* own_description = ggml_backend_dev_description(dev);

    transcribe_device_info local;
    transcribe_device_info_init(&local);
    // Takes the first non-empty of the device's name, the name in its properties and the backend
    // kind.
    local.name = non_empty(own_name) ? own_name : non_empty(props.name) ? props.name : kind;
    local.description = non_empty(own_description) ? own_description : non_empty(props.description) ? props.description : "";
    if (props.type == GGML_BACKEND_DEVICE_TYPE_CPU && !transcribe::cpu_backend_variant().empty()) {
      // Which build of the CPU backend runs: "<description> (icelake)".
      static const std::string with_variant =
          std::string(local.description) + " (" + transcribe::cpu_backend_variant() + ")";
      // The record carries a bare pointer, so the string is static to outlive this call. It is
      // built once, on the first CPU query that gets here.
      local.description = with_variant.c_str();
    }
    local.backend = kind;
    local.device_id = props.device_id;
    local.memory_total = props.memory_total;
    local.memory_free = props.memory_free;
    local.type = public_type(props.type);
    // Copied out as the last step, so a refusal or exception before it leaves the caller's record
    // untouched.
    transcribe::write_record(info, local);
    return TRANSCRIBE_STATUS_OK;
  });
}

}  // extern "C"
