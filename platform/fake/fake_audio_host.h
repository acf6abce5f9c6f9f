#pragma once
// A scriptable audio host for tests: devices, names, defaults and configurations are set by the
// test, failures can be injected, and the test delivers capture buffers and stream errors itself.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace vorsaline::platform {

struct FakeDevice {
  DeviceHandle handle;
  std::optional<std::string> name;  // absent: reading the name fails
  std::vector<SupportedConfigRange> input_ranges;
  std::vector<SupportedConfigRange> output_ranges;
  std::optional<StreamConfig> default_input;  // absent: reading it fails
  std::optional<StreamConfig> default_output;
  bool input_ranges_fail = false;
  MicKind kind = MicKind::Unknown;
  bool kind_fails = false;  // reading its kind fails
};

class FakeAudioHost;

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(FakeAudioHost* host, DeviceHandle device, StreamConfig config, InputDataCallback on_data,
                  StreamErrorCallback on_error);
  ~FakeInputStream() override;
  Status play() override;

  const DeviceHandle& device() const { return device_; }
  const StreamConfig& config() const { return config_; }
  bool playing() const { return playing_; }
  // Hands one interleaved buffer of `samples` values to the data callback, as the audio thread would.
  void deliver(const void* data, std::size_t samples) { on_data_(data, samples); }
  template <typename T>
  void deliver(std::span<const T> samples) { on_data_(samples.data(), samples.size()); }
  void report_error(const std::string& description) { on_error_(description); }

 private:
  FakeAudioHost* host_;
  DeviceHandle device_;
  StreamConfig config_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  bool playing_ = false;
};

class FakeAudioHost : public AudioHost {
 public:
  void add_device(FakeDevice device);
  // Takes a device off the lists, as the sound server does for one unplugged; a stream on it lives on.
  void remove_device(const DeviceHandle& device);
  void set_default_input(std::optional<DeviceHandle> device);
  void set_default_output(std::optional<DeviceHandle> device);
  void fail_devices(std::optional<std::string> error);
  void fail_build(std::optional<std::string> error);
  void fail_play(std::optional<std::string> error);
  // The default output's mute flag; `fail_mute_read` makes reading it fail.
  void set_output_muted(bool muted);
  bool output_muted() const;
  void fail_mute_read(bool fail);
  int mute_changes() const;

  // Number of default-configuration and supported-range queries for inputs so far.
  int input_config_queries() const;
  int streams_built() const;
  // The capture stream currently alive, or null.
  FakeInputStream* live_input_stream();
  // Hands F32 samples to the live capture stream's data callback, as its audio thread would; the
  // stream cannot go away meanwhile. False when no capture stream lives.
  bool deliver_input(std::span<const float> samples);
  // Reports a stream error to the live capture stream; false when none lives.
  bool report_input_error(const std::string& description);
  // Samples written to playback streams, in order.
  std::vector<float> played() const;
  // Tells every watcher that the devices changed.
  void notify_device_change();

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
  friend class FakeInputStream;
  friend class FakePlaybackStream;
  friend class FakeDeviceWatch;
  const FakeDevice* find(const DeviceHandle& device) const;

  mutable std::mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::optional<DeviceHandle> default_input_;
  std::optional<DeviceHandle> default_output_;
  std::optional<std::string> devices_error_;
  std::optional<std::string> build_error_;
  std::optional<std::string> play_error_;
  int input_config_queries_ = 0;
  int streams_built_ = 0;
  FakeInputStream* live_input_ = nullptr;
  std::vector<float> played_;
  std::vector<std::pair<int, std::function<void()>>> watchers_;
  int next_watch_id_ = 0;
  bool output_muted_ = false;
  bool mute_read_fails_ = false;
  int mute_changes_ = 0;
};

}  // namespace vorsaline::platform
