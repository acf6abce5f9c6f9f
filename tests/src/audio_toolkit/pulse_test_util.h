#pragma once
// The test session's PulseAudio server as a microphone: a pipe source loaded for one test and a
// writer that feeds it 16-bit frames in real time.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace vorsaline::testing {

// Runs pactl with arguments made by the test (no outside input); answers its output, or nothing
// when it failed.
inline std::optional<std::string> pactl(const std::string& args) {
  FILE* p = popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A pipe source loaded for one test and unloaded after it; its description is `label`-`tag`.
class PipeSource {
 public:
  PipeSource(const std::string& tag, std::uint32_t rate, int channels, const std::string& label = "TestPipe") {
    name_ = fmt::format("vt_{}_{}_{}", label, tag, getpid());
    description_ = fmt::format("{}-{}", label, tag);
    fifo_ = dir_ / "source.fifo";
    auto index = pactl(fmt::format(
        "load-module module-pipe-source source_name={} file={} format=s16le rate={} channels={} "
        "source_properties=device.description={}",
        name_, fifo_.string(), rate, channels, description_));
    if (index) index_ = *index;
  }
  ~PipeSource() { unload(); }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  void unload() {
    if (!index_.empty()) pactl("unload-module " + index_);
    index_.clear();
  }
  bool loaded() const { return !index_.empty(); }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::filesystem::path& fifo() const { return fifo_; }

 private:
  TempDir dir_;
  std::string name_, description_, index_;
  std::filesystem::path fifo_;
};

// Writes interleaved 16-bit frames into the FIFO at the source's own pace, 20 ms at a time, for at
// most 30 s. The FIFO is opened non-blocking, so a writer whose source no stream drains never hangs,
// and a source unloaded under it ends the writes, not the test.
class Feeder {
 public:
  Feeder(const std::filesystem::path& fifo, std::vector<std::int16_t> samples, std::uint32_t rate = 16000,
         int channels = 1)
      : thread_([this, fifo, samples = std::move(samples), rate, channels] {
          using namespace std::chrono_literals;
          ::signal(SIGPIPE, SIG_IGN);
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) return;
          const std::size_t chunk = rate / 50 * static_cast<std::size_t>(channels);
          auto next = std::chrono::steady_clock::now();
          const auto give_up = next + 30s;
          while (at_ < samples.size() && !stop_ && std::chrono::steady_clock::now() < give_up) {
            const std::size_t n = std::min(chunk, samples.size() - at_);
            const auto* bytes = reinterpret_cast<const char*>(samples.data() + at_);
            std::size_t left = n * sizeof(std::int16_t), done = 0;
            while (left > 0 && !stop_) {
              ssize_t w = ::write(fd, bytes + done, left);
              if (w > 0) {
                done += static_cast<std::size_t>(w);
                left -= static_cast<std::size_t>(w);
              } else {
                std::this_thread::sleep_for(1ms);
              }
            }
            at_ += n;
            last_write_ = std::chrono::steady_clock::now().time_since_epoch().count();
            next += 20ms;
            std::this_thread::sleep_until(next);
          }
          ::close(fd);
          finished_ = true;
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  bool finished() const { return finished_; }
  // Samples written so far (all channels).
  std::size_t fed() const { return at_; }
  // When the last samples went into the pipe.
  std::chrono::steady_clock::time_point last_write() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_write_.load()));
  }
  void wait_until_fed(std::size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (at_ < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<std::size_t> at_{0};
  std::atomic<std::chrono::steady_clock::rep> last_write_{0};
  std::thread thread_;
};

}  // namespace vorsaline::testing
