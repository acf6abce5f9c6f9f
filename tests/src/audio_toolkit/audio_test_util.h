#pragma once
// Signals and measurements shared by the audio tests.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "src/base/logging.h"

namespace vorsaline::testing {

// A sound file's 16-bit samples, every channel interleaved as stored, with its header in `info`;
// nothing when it cannot be read.
inline std::vector<std::int16_t> read_s16(const std::filesystem::path& path, SF_INFO& info) {
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<std::int16_t> s(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, s.data(), info.frames);
  sf_close(f);
  return s;
}

// The first channel of a sound file as floats, or nothing when it cannot be read.
inline std::vector<float> read_wav_mono(const std::filesystem::path& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  if (rate) *rate = info.samplerate;
  std::vector<float> mono(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = all[i * static_cast<std::size_t>(info.channels)];
  return mono;
}

inline std::vector<float> sine(double hz, double rate, std::size_t n, double amplitude = 1.0, double phase = 0.0) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  }
  return s;
}

inline std::vector<float> white_noise(std::size_t n, double rms, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<float> s(n);
  for (float& x : s) x = static_cast<float>(dist(gen));
  return s;
}

inline double rms(const float* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

inline double rms(const std::vector<float>& x) { return rms(x.data(), x.size()); }

// The lag (in samples, of `b` against `a`) within ±max_lag with the highest normalised
// cross-correlation over the overlap, and that correlation.
struct Alignment {
  long lag = 0;
  double correlation = 0.0;
};

inline Alignment best_alignment(const std::vector<float>& a, const std::vector<float>& b, long max_lag) {
  Alignment best{0, -2.0};
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(b.size())) continue;
      ab += double(a[i]) * b[static_cast<std::size_t>(j)];
      aa += double(a[i]) * a[i];
      bb += double(b[static_cast<std::size_t>(j)]) * b[static_cast<std::size_t>(j)];
    }
    double c = (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

// Collects every log line (debug and up) while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(log::current_filter()) {
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    });
    log::add_sink(sink_);
    log::set_filter(log::Filter{log::Level::debug, {}});
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter(previous_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::Filter previous_;
  std::shared_ptr<log::Sink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Held by desktop tests that listen to or change the session's null sink, so tests running in
// parallel (ctest -j) never mute it under one another.
class NullSinkLock {
 public:
  NullSinkLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/vorsaline-nullsink.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~NullSinkLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NullSinkLock(const NullSinkLock&) = delete;
  NullSinkLock& operator=(const NullSinkLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vorsaline::testing
