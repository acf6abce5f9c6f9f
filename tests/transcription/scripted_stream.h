#pragma once
// A scripted stream for the live preview, in place of a model's own: every feed that succeeds and
// is not quiet adds the word "w<n>" (n counts the stream's feeds from 1) as the tentative tail and
// commits the word before it; finalize commits everything. The script says which calls fail,
// which feeds change nothing, how much model time each call takes on a manual clock, and whether
// the finalize waits until the test lets it go. It counts what the worker asked of it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/managers/transcription/live_stream.h"

namespace transcription_test {

struct StreamScript {
  bool streaming = true;
  std::vector<std::string> languages;
  std::optional<std::string> begin_error;
  std::set<int> failing_feeds;
  std::set<int> quiet_feeds;
  std::optional<std::string> finalize_error;
  // Replaces the full text once finalized.
  std::optional<std::string> final_text;
  std::optional<std::string> detected_language;
  // Each feed and the finalize move this clock on by `compute`, as if the model took that long.
  vorsaline::ManualClock* clock = nullptr;
  std::chrono::milliseconds compute{0};

  // The finalize waits (at most 20 s) until release_finalize.
  void hold_finalize() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release_finalize() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    released.notify_all();
  }

  std::atomic<int> begins{0}, feeds{0}, finalizes{0}, resets{0};
  std::atomic<std::size_t> samples{0};
  // The full text of the last finalized stream.
  std::string last_final() {
    std::lock_guard lock(mutex);
    return last_final_text;
  }

  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::string last_final_text;
};

class ScriptedStream final : public vorsaline::managers::EngineStream {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  ~ScriptedStream() override {
    if (active_) ++script_->resets;
  }

  vorsaline::Result<vorsaline::managers::StreamFigures> feed(std::span<const float> samples) override {
    const int n = ++feeds_;
    ++script_->feeds;
    script_->samples += samples.size();
    received_ms_ += static_cast<std::int64_t>(samples.size()) * 1000 / 16000;
    spend();
    if (script_->failing_feeds.contains(n)) return vorsaline::fail("scripted feed failure");
    vorsaline::managers::StreamFigures f;
    if (!script_->quiet_feeds.contains(n)) {
      words_.push_back("w" + std::to_string(n));
      f.tail_changed = true;
      f.stable_changed = words_.size() > 1;
      committed_ms_ = received_ms_ - 10;
    }
    f.revision = static_cast<std::int32_t>(words_.size());
    f.input_received_ms = received_ms_;
    f.committed_audio_ms = committed_ms_;
    return f;
  }

  vorsaline::managers::StreamTexts text() override {
    vorsaline::managers::StreamTexts t;
    const std::size_t committed = finalized_ ? words_.size() : (words_.empty() ? 0 : words_.size() - 1);
    for (std::size_t i = 0; i < words_.size(); ++i) {
      std::string& part = i < committed ? t.committed : t.tentative;
      if (!part.empty()) part += " ";
      part += words_[i];
    }
    t.full = t.committed + (!t.committed.empty() && !t.tentative.empty() ? " " : "") + t.tentative;
    if (finalized_ && script_->final_text) t.full = *script_->final_text;
    return t;
  }

  vorsaline::Result<vorsaline::managers::StreamFigures> finalize() override {
    ++script_->finalizes;
    {
      std::unique_lock lock(script_->mutex);
      script_->released.wait_for(lock, std::chrono::seconds(20), [&] { return !script_->held; });
    }
    spend();
    active_ = false;
    if (script_->finalize_error) return vorsaline::fail(*script_->finalize_error);
    finalized_ = true;
    {
      std::lock_guard lock(script_->mutex);
      script_->last_final_text = text().full;
    }
    vorsaline::managers::StreamFigures f;
    f.revision = static_cast<std::int32_t>(words_.size());
    f.input_received_ms = received_ms_;
    f.committed_audio_ms = received_ms_;
    return f;
  }

  void reset() override {
    if (active_) ++script_->resets;
    active_ = false;
  }

  std::optional<std::string> detected_language() override { return script_->detected_language; }

 private:
  void spend() {
    if (script_->clock && script_->compute.count() > 0) script_->clock->advance(script_->compute);
  }

  std::shared_ptr<StreamScript> script_;
  int feeds_ = 0;
  std::vector<std::string> words_;
  std::int64_t received_ms_ = 0, committed_ms_ = 0;
  bool active_ = true;
  bool finalized_ = false;
};

class ScriptedModel final : public vorsaline::managers::StreamableModel {
 public:
  explicit ScriptedModel(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  std::string architecture() const override { return "parakeet"; }
  std::string variant() const override { return "scripted"; }
  std::string backend() const override { return "scripted"; }
  stenari::Capabilities capabilities() const override {
    stenari::Capabilities caps;
    caps.streaming = script_->streaming;
    caps.languages = script_->languages;
    return caps;
  }
  vorsaline::Result<std::unique_ptr<vorsaline::managers::EngineStream>> begin(const stenari::RunParams&) override {
    ++script_->begins;
    if (script_->begin_error) return vorsaline::fail(*script_->begin_error);
    return std::unique_ptr<vorsaline::managers::EngineStream>(std::make_unique<ScriptedStream>(script_));
  }

 private:
  std::shared_ptr<StreamScript> script_;
};

// The manager's stream opener for a script.
inline vorsaline::managers::StreamOpener scripted_streams(std::shared_ptr<StreamScript> script) {
  return [script](vorsaline::managers::StenariEngine&) -> std::unique_ptr<vorsaline::managers::StreamableModel> {
    return std::make_unique<ScriptedModel>(script);
  };
}

}  // namespace transcription_test
