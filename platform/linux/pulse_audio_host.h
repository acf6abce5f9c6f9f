#pragma once
// The audio host over PulseAudio's client library (PipeWire's pulse server speaks it too):
// sources are inputs (monitor sources of sinks are not), sinks are outputs.
#include <memory>
#include <string>

#include "platform/audio_host.h"

namespace vorsaline::platform {

class PulseConnection;

// What a PulseAudio source says about itself, as far as its kind goes: whether it is the monitor
// of a sink, belongs to a sound card or was made by a module, and its properties "device.bus",
// "device.form_factor" and "device.class" (empty when not set).
struct PulseSourceFacts {
  bool monitor = false;
  bool on_card = false;
  bool from_module = false;
  std::string bus;
  std::string form_factor;
  std::string device_class;
};

MicKind mic_kind_of_source(const PulseSourceFacts& facts);

class PulseAudioHost : public AudioHost {
 public:
  // Connects to the user's sound server; fails when none answers within a few seconds.
  static Result<std::unique_ptr<PulseAudioHost>> connect(const std::string& application_name);
  ~PulseAudioHost() override;

  Result<std::vector<DeviceHandle>> devices() override;
  Result<std::string> device_name(const DeviceHandle& device) override;
  Result<DeviceHandle> default_input_device() override;
  Result<DeviceHandle> default_output_device() override;
  Result<MicKind> input_kind(const DeviceHandle& device) override;
  Result<std::vector<SupportedConfigRange>> supported_input_configs(const DeviceHandle& device) override;
  Result<std::vector<SupportedConfigRange>> supported_output_configs(const DeviceHandle& device) override;
  Result<StreamConfig> default_input_config(const DeviceHandle& device) override;
  Result<StreamConfig> default_output_config(const DeviceHandle& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device, const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override;
  Result<std::unique_ptr<PlaybackStream>> open_playback(const DeviceHandle& device,
                                                        const StreamConfig& config) override;
  Result<bool> default_output_muted() override;
  Status set_default_output_muted(bool muted) override;
  Result<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void()> on_change) override;

 private:
  explicit PulseAudioHost(std::shared_ptr<PulseConnection> connection);
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace vorsaline::platform
