#pragma once
// A fake microphone for recorder and manager tests: a scriptable audio host with F32 mono input
// devices, and a thread that plays the audio thread, handing the live capture stream a run of
// samples every millisecond.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_host.h"

namespace vorsaline::testing {

inline platform::DeviceHandle add_fake_mic(platform::FakeAudioHost& host, const std::string& id,
                                           const std::string& name, std::uint32_t rate = 16000) {
  platform::FakeDevice d;
  d.handle = platform::DeviceHandle{id, false};
  d.name = name;
  d.default_input = platform::StreamConfig{1, rate, std::nullopt, platform::SampleFormat::F32};
  d.input_ranges = {platform::SupportedConfigRange{1, 1, 192000, std::nullopt, platform::SampleFormat::F32}};
  host.add_device(d);
  return d.handle;
}

inline std::shared_ptr<platform::FakeAudioHost> fake_host_with_mic(std::uint32_t rate = 16000) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_default_input(add_fake_mic(*host, "mic0", "Built-in Mic", rate));
  platform::FakeDevice out;
  out.handle = platform::DeviceHandle{"speakers", true};
  out.name = "Speakers";
  out.default_output = platform::StreamConfig{2, 48000, std::nullopt, platform::SampleFormat::F32};
  out.output_ranges = {platform::SupportedConfigRange{2, 1, 192000, std::nullopt, platform::SampleFormat::F32}};
  host->add_device(out);
  host->set_default_output(out.handle);
  return host;
}

// Delivers `per_tick` samples each tick; sample i of the whole run is `signal(i)`. Counts the
// samples delivered (those offered while no stream lives are not counted).
class FakeFeeder {
 public:
  FakeFeeder(std::shared_ptr<platform::FakeAudioHost> host, std::function<float(std::uint64_t)> signal,
             std::size_t per_tick = 16, std::chrono::microseconds tick = std::chrono::microseconds(1000))
      : host_(std::move(host)), signal_(std::move(signal)), thread_([this, per_tick, tick] {
          std::vector<float> buf(per_tick);
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            if (!paused_) {
              const std::uint64_t at = delivered_.load();
              for (std::size_t k = 0; k < per_tick; ++k) buf[k] = signal_(at + k);
              if (host_->deliver_input(buf)) delivered_ += per_tick;
            }
            next += tick;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~FakeFeeder() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t delivered() const { return delivered_.load(); }
  // While paused nothing is delivered, as with a stalled audio thread.
  void pause(bool p) { paused_ = p; }
  // Waits until at least n more samples were delivered.
  void wait_for(std::uint64_t n) {
    const std::uint64_t target = delivered_.load() + n;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered_.load() < target && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::shared_ptr<platform::FakeAudioHost> host_;
  std::function<float(std::uint64_t)> signal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::thread thread_;
};

}  // namespace vorsaline::testing
