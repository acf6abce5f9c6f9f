#pragma once
// The program's view of the system's sound server: which input and output devices exist, what
// they can be opened with, capture streams that hand raw interleaved buffers to a callback, a
// playback stream, and notices when the set of devices changes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

// Sample formats in the order messages and configuration ranks refer to them.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name used in messages ("I16", "F32", ...).
std::string_view sample_format_name(SampleFormat format);

// Bytes of one sample of the format.
std::size_t sample_format_bytes(SampleFormat format);

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// A configuration a device can be opened with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// A range of configurations a device supports on one side.
struct SupportedConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
};

// Identifies one device of the host. `id` is the host's own key (for PulseAudio the source or
// sink name); `output` tells which side it belongs to.
struct DeviceHandle {
  std::string id;
  bool output = false;
  bool operator==(const DeviceHandle&) const = default;
};

// Receives one interleaved buffer in the stream's format: `samples` values (frames × channels).
// Called on the host's audio thread, never concurrently with itself.
using InputDataCallback = std::function<void(const void* data, std::size_t samples)>;
// Called on a host thread when the running stream fails (including when its device goes away).
using StreamErrorCallback = std::function<void(const std::string& description)>;

// A running or built capture stream. Destroying it stops capture; once the destructor returns,
// neither callback runs again.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

// Plays interleaved 32-bit float samples in the stream's own format.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  virtual const StreamConfig& config() const = 0;
  // Queues the samples, waiting while the queue is full.
  virtual Status write(std::span<const float> interleaved) = 0;
  // Waits until everything written has been played.
  virtual Status drain() = 0;
};

// What kind of microphone a capture device is, as far as the sound server tells: a Bluetooth
// headset; a physical device on a built-in, USB, PCI or HDMI card; the server's own source (the
// monitor of an output, a null or pipe source, any other module's source); or not known.
enum class MicKind { Bluetooth, Hardware, Virtual, Unknown };

// "Bluetooth", "Hardware", "Virtual", "Unknown".
std::string_view mic_kind_name(MicKind kind);

// Keeps a device-change subscription alive; destroying it ends the notices.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device in the host's order: inputs first, then outputs. Monitor sources of outputs
  // are not inputs and are not listed.
  virtual Result<std::vector<DeviceHandle>> devices() = 0;
  virtual Result<std::string> device_name(const DeviceHandle& device) = 0;
  virtual Result<DeviceHandle> default_input_device() = 0;
  virtual Result<DeviceHandle> default_output_device() = 0;
  // The kind of an input device, monitor sources included; fails when the device is not found.
  virtual Result<MicKind> input_kind(const DeviceHandle& device) = 0;

  // Empty for a device that has no such side.
  virtual Result<std::vector<SupportedConfigRange>> supported_input_configs(const DeviceHandle& device) = 0;
  virtual Result<std::vector<SupportedConfigRange>> supported_output_configs(const DeviceHandle& device) = 0;
  virtual Result<StreamConfig> default_input_config(const DeviceHandle& device) = 0;
  virtual Result<StreamConfig> default_output_config(const DeviceHandle& device) = 0;

  // Builds a capture stream; delivery may begin before play() is called.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                                  const StreamConfig& config,
                                                                  InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  // Opens a playback stream with the F32 form of `config`.
  virtual Result<std::unique_ptr<PlaybackStream>> open_playback(const DeviceHandle& device,
                                                                const StreamConfig& config) = 0;

  // The mute flag of the default output device. Reading fails when the server does not answer or
  // names no default output.
  virtual Result<bool> default_output_muted() = 0;
  virtual Status set_default_output_muted(bool muted) = 0;

  // Calls `on_change` (on a host thread; it must not call back into the host) whenever an input
  // or output device appears, disappears or the defaults change.
  virtual Result<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void()> on_change) = 0;
};

}  // namespace vorsaline::platform
