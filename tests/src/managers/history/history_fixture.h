/*
 * Gives each test a HistoryManager whose folder, events, settings and clock belong to the fixture,
 * so its effects can be read back from plain members. A test calls make(), then changes
 * settings.value or the clock, and the manager acts on the new values at its next save or
 * clean-up. save_at drives one whole take: move the clock, settle the file name, write the WAV
 * file, save the row. It leaves the clock at the time of that take, so a test that depends on ages
 * sets the clock again before cleaning up.
 */
#pragma once
// Shared pieces of the history tests: an event recorder, settings in memory, a log recorder, WAV
// files with a chosen length, and a manager over a temporary app data folder.
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/logging.h"
#include "src/managers/history.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {

class RecordedEvents final : public HistoryEvents {
 public:
  // The payload is stored before `failing` is looked at, so an event that is refused is recorded
  // too.
  Status emit_history_update(const HistoryUpdatePayload& payload) override {
    payloads.push_back(to_json(payload));
    if (failing) return fail("no window to send to");
    return {};
  }
  std::vector<OrderedJson> payloads;
  bool failing = false;
};

class MemoryHistorySettings final : public HistorySettingsStore {
 public:
  HistorySettings get_settings() override { return value; }
  void write_settings(const HistorySettings& settings) override {
    value = settings;
    ++writes;
  }
  HistorySettings value;
  int writes = 0;
};

// Records every log line of every level while alive.
class LogRecorder {
 public:
  LogRecorder() : saved_filter_(log::current_filter()) {
    // The sink holds `this`. The mutex member makes the class uncopyable, so the pointer stays
    // right until the destructor removes the sink.
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.message)});
    });
    log::add_sink(sink_);
    log::set_filter(log::Filter{log::Level::trace, {}});
  }
  ~LogRecorder() {
    // Has to happen before the members are destroyed, because the sink writes to lines_ through
    // `this`.
    log::remove_sink(sink_);
    log::set_filter(saved_filter_);
  }
  bool has(log::Level level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, m] : lines_)
      if (l == level && m == message) return true;
    return false;
  }
  bool has_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.second);
    return out;
  }

 private:
  log::Filter saved_filter_;
  std::shared_ptr<log::Sink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Least significant byte first, as RIFF requires: 16000 is 0x3e80 and becomes 80 3e 00 00.
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// A 16-bit PCM WAV file with the given number of frames.
inline void write_wav(const std::filesystem::path& path, std::uint32_t frames, std::uint32_t rate = 16000,
                      std::uint16_t channels = 1) {
  // 16000 frames at the defaults give 16000 * 1 * 2 = 32000 bytes, one second of silence. The RIFF
  // size is then 32036, since it leaves out the first 8 bytes of the 44-byte header. The product
  // has to fit in 32 bits.
  std::uint32_t data_bytes = frames * channels * 2;
  std::string out = "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  out.append(data_bytes, '\0');
  std::ofstream(path, std::ios::binary) << out;
}

// A manager over a fresh app data folder, with the clock at a fixed instant.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_wall(Clock::Wall{} + std::chrono::seconds(kNow));
    // Keeps a save from deleting earlier takes; tests of a rule choose it once their takes are in
    // place.
    settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::never;
  }

  HistoryManager make() {
    auto m = HistoryManager::create(app_dir(), events, settings, clock);
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }
  std::filesystem::path app_dir() const { return dir / "app"; }

  // Saves a take at the given Unix time with its recording on disk.
  HistoryEntry save_at(const HistoryManager& m, std::int64_t when, bool cancelled = false,
                       std::string name = {}) {
    clock.set_wall(Clock::Wall{} + std::chrono::seconds(when));
    // A name given by the caller skips the reservation, which lets two takes share one recording.
    if (name.empty()) {
      auto reserved = m.reserve_recording_file(when, false);
      EXPECT_TRUE(reserved) << reserved.error();
      name = *reserved;
    }
    write_wav(m.recordings_dir() / name, 16000);
    auto e = m.save_entry(name, "text", false, std::nullopt, std::nullopt, cancelled, std::nullopt);
    EXPECT_TRUE(e) << e.error();
    return *e;
  }

  static constexpr std::int64_t kNow = 1'770'000'000;  // early February 2026
  TempDir dir;
  RecordedEvents events;
  MemoryHistorySettings settings;
  ManualClock clock;
};

}  // namespace vorsaline::testing
