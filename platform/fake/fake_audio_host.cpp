/*
 * Plays the part of a sound system in memory, with one mutex guarding the host's state. Device
 * queries look up the scripted list and return either the stored value or an injected error.
 * Building an input stream records it as the live one, and delivered samples or errors then go
 * through that pointer to the stream's callbacks. Playback streams append to one shared buffer,
 * and watches remove themselves from the host when destroyed. Streams and watches hold raw host
 * pointers, so the host must outlive them.
 */
#include "platform/fake/fake_audio_host.h"

#include <algorithm>

namespace vorsaline::platform {

FakeInputStream::FakeInputStream(FakeAudioHost* host, DeviceHandle device, StreamConfig config,
                                 InputDataCallback on_data, StreamErrorCallback on_error)
    : host_(host), device_(std::move(device)), config_(config), on_data_(std::move(on_data)),
      on_error_(std::move(on_error)) {}

// Taking the host's mutex makes destruction wait for a delivery in progress on another thread, so
// the callbacks cannot vanish under it.
FakeInputStream::~FakeInputStream() {
  std::lock_guard lock(host_->mutex_);
  // A later build may have replaced the live pointer; the comparison keeps an older stream's
  // destruction from clearing the newer one.
  if (host_->live_input_ == this) host_->live_input_ = nullptr;
}

Status FakeInputStream::play() {
  std::lock_guard lock(host_->mutex_);
  // An injected failure returns before the flag changes, so a stream that never started stays
  // marked as not playing.
  if (host_->play_error_) return fail(*host_->play_error_);
  playing_ = true;
  return {};
}

class FakePlaybackStream : public PlaybackStream {
 public:
  FakePlaybackStream(FakeAudioHost* host, StreamConfig config) : host_(host), config_(config) {}
  const StreamConfig& config() const override { return config_; }
  Status write(std::span<const float> interleaved) override {
    std::lock_guard lock(host_->mutex_);
    // All playback streams of a host share this buffer, so samples from several streams are
    // interleaved in the order of the write calls.
    host_->played_.insert(host_->played_.end(), interleaved.begin(), interleaved.end());
    return {};
  }
  // Nothing is pending here, because write() stores its samples before it returns.
  Status drain() override { return {}; }

 private:
  FakeAudioHost* host_;
  StreamConfig config_;
};

// Registration lasts as long as this object: dropping it erases the callback stored under its id.
class FakeDeviceWatch : public DeviceWatch {
 public:
  FakeDeviceWatch(FakeAudioHost* host, int id) : host_(host), id_(id) {}
  ~FakeDeviceWatch() override {
    std::lock_guard lock(host_->mutex_);
    std::erase_if(host_->watchers_, [this](const auto& w) { return w.first == id_; });
  }

 private:
  FakeAudioHost* host_;
  int id_;
};

void FakeAudioHost::add_device(FakeDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

void FakeAudioHost::remove_device(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  // Erases every entry with this handle; the defaults are left alone and may still name the
  // removed device.
  std::erase_if(devices_, [&](const FakeDevice& d) { return d.handle == device; });
}

void FakeAudioHost::set_default_input(std::optional<DeviceHandle> device) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(device);
}

void FakeAudioHost::set_default_output(std::optional<DeviceHandle> device) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(device);
}

void FakeAudioHost::fail_devices(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // The error persists across calls until this is called again with an empty optional.
  devices_error_ = std::move(error);
}

void FakeAudioHost::fail_build(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}

void FakeAudioHost::fail_play(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(error);
}

int FakeAudioHost::input_config_queries() const {
  std::lock_guard lock(mutex_);
  return input_config_queries_;
}

int FakeAudioHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return streams_built_;
}

// The pointer is not owned and the lock ends on return, so the caller must keep the stream alive
// while using it.
FakeInputStream* FakeAudioHost::live_input_stream() {
  std::lock_guard lock(mutex_);
  return live_input_;
}

bool FakeAudioHost::deliver_input(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (!live_input_) return false;
  // The data callback runs with the mutex held, which keeps the stream alive but means the
  // callback must not call the host's locking methods or destroy the stream.
  live_input_->deliver(samples);
  return true;
}

bool FakeAudioHost::report_input_error(const std::string& description) {
  std::lock_guard lock(mutex_);
  if (!live_input_) return false;
  // The error callback runs under the mutex as well, so tearing the stream down has to wait until
  // this call has returned.
  live_input_->report_error(description);
  return true;
}

std::vector<float> FakeAudioHost::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

void FakeAudioHost::notify_device_change() {
  // Callbacks are copied under the lock and called after it is released, so they can query the
  // host or drop their own watch without deadlock. A watch added by a callback is not called in
  // this round.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : watchers_) calls.push_back(w.second);
  }
  for (auto& c : calls) c();
}

// Callers must hold the mutex and use the pointer only while they do, since it points into the
// vector and adding or removing devices can invalidate it. With duplicate handles the first one
// added wins.
const FakeDevice* FakeAudioHost::find(const DeviceHandle& device) const {
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const FakeDevice& d) { return d.handle == device; });
  return it == devices_.end() ? nullptr : &*it;
}

Result<std::vector<DeviceHandle>> FakeAudioHost::devices() {
  std::lock_guard lock(mutex_);
  // The injected error affects only the listing; lookups by handle go on working.
  if (devices_error_) return fail(*devices_error_);
  std::vector<DeviceHandle> out;
  for (const auto& d : devices_) out.push_back(d.handle);
  return out;
}

Result<std::string> FakeAudioHost::device_name(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  if (!d->name) return fail("the device's name cannot be read");
  return *d->name;
}

Result<DeviceHandle> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_) return fail("no default input device");
  return *default_input_;
}

Result<DeviceHandle> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return fail("no default output device");
  return *default_output_;
}

Result<MicKind> FakeAudioHost::input_kind(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  if (d->kind_fails) return fail("the device's kind cannot be read");
  return d->kind;
}

Result<std::vector<SupportedConfigRange>> FakeAudioHost::supported_input_configs(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so queries that fail are included. Output queries are not counted.
  ++input_config_queries_;
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  if (d->input_ranges_fail) return fail("the device's input configurations cannot be read");
  return d->input_ranges;
}

Result<std::vector<SupportedConfigRange>> FakeAudioHost::supported_output_configs(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  return d->output_ranges;
}

Result<StreamConfig> FakeAudioHost::default_input_config(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  // Shares its counter with the supported-range query: one call of each raises it by two.
  ++input_config_queries_;
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  if (!d->default_input) return fail("the device's default input configuration cannot be read");
  return *d->default_input;
}

Result<StreamConfig> FakeAudioHost::default_output_config(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const FakeDevice* d = find(device);
  if (!d) return fail("no such device: " + device.id);
  if (!d->default_output) return fail("the device's default output configuration cannot be read");
  return *d->default_output;
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(const DeviceHandle& device,
                                                                       const StreamConfig& config,
                                                                       InputDataCallback on_data,
                                                                       StreamErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  // An injected error wins over an unknown device, and either failure leaves the live stream and
  // the build count untouched.
  if (build_error_) return fail(*build_error_);
  if (!find(device)) return fail("no such device: " + device.id);
  auto stream = std::make_unique<FakeInputStream>(this, device, config, std::move(on_data), std::move(on_error));
  // The newest stream takes over deliveries; an older one may still exist but no longer receives
  // them through the host.
  live_input_ = stream.get();
  ++streams_built_;
  return std::unique_ptr<InputStream>(std::move(stream));
}

Result<std::unique_ptr<PlaybackStream>> FakeAudioHost::open_playback(const DeviceHandle& device,
                                                                     const StreamConfig& config) {
  std::lock_guard lock(mutex_);
  if (!find(device)) return fail("no such device: " + device.id);
  StreamConfig f32 = config;
  // Playback writes take floats, so the stream reports F32 whatever sample format was requested.
  f32.sample_format = SampleFormat::F32;
  return std::unique_ptr<PlaybackStream>(std::make_unique<FakePlaybackStream>(this, f32));
}

Result<std::unique_ptr<DeviceWatch>> FakeAudioHost::watch_devices(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  // Ids are handed out in sequence and not reused, so a watch's destructor removes only its own
  // entry.
  int id = next_watch_id_++;
  watchers_.emplace_back(id, std::move(on_change));
  return std::unique_ptr<DeviceWatch>(std::make_unique<FakeDeviceWatch>(this, id));
}

void FakeAudioHost::set_output_muted(bool muted) {
  std::lock_guard lock(mutex_);
  // Sets the flag without counting a change, which keeps test setup apart from calls made through
  // the audio interface.
  output_muted_ = muted;
}

bool FakeAudioHost::output_muted() const {
  std::lock_guard lock(mutex_);
  return output_muted_;
}

void FakeAudioHost::fail_mute_read(bool fail) {
  std::lock_guard lock(mutex_);
  // Affects only default_output_muted(); output_muted() still reads the flag.
  mute_read_fails_ = fail;
}

int FakeAudioHost::mute_changes() const {
  std::lock_guard lock(mutex_);
  return mute_changes_;
}

Result<bool> FakeAudioHost::default_output_muted() {
  std::lock_guard lock(mutex_);
  if (mute_read_fails_) return fail("the mute state cannot be read");
  return output_muted_;
}

Status FakeAudioHost::set_default_output_muted(bool muted) {
  std::lock_guard lock(mutex_);
  output_muted_ = muted;
  // Counts calls, not transitions: muting twice in a row adds two.
  ++mute_changes_;
  return {};
}

}  // namespace vorsaline::platform
