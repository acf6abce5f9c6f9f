#pragma once
// A paste host over the fake clipboard and key synthesiser, with a paste memory of its own;
// main-thread jobs queue until run.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_key_output.h"
#include "src/paste_tx/mod.h"

namespace vorsaline::testing {

class FakePasteHost final : public paste_tx::PasteHost {
 public:
  explicit FakePasteHost(bool with_keys = true) {
    if (with_keys) {
      auto k = std::make_unique<platform::FakeKeyOutput>();
      keys = k.get();
      injector.initialize(std::move(k));
    }
  }
  paste_tx::PasteSettings paste_settings() override { return settings; }
  paste_tx::PasteMemory& paste_memory() override { return memory; }
  // The latest reliable paste, or null.
  std::shared_ptr<paste_tx::PasteTransaction> current() { return memory.current.get().value_or(nullptr); }
  clipboard::KeyInjectorState& key_injector() override { return injector; }
  platform::Clipboard& clipboard() override { return board; }
  bool post_main(std::function<void()> job) override {
    std::lock_guard lock(mutex);
    if (!main_available) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  bool start_paste_watcher(std::shared_ptr<paste_tx::PasteTransaction> t) override {
    watched.push_back(std::move(t));
    return true;
  }
  bool set_key_hook(std::function<void(const paste_tx::KeyHookEvent&)> h) override {
    hook = std::move(h);
    return true;
  }
  void run_main_jobs() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& j : now) j();
  }

  paste_tx::PasteSettings settings;
  paste_tx::PasteMemory memory;
  clipboard::KeyInjectorState injector;
  platform::FakeKeyOutput* keys = nullptr;
  platform::FakeClipboard board;
  std::vector<std::shared_ptr<paste_tx::PasteTransaction>> watched;
  std::function<void(const paste_tx::KeyHookEvent&)> hook;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool main_available = true;
};

}  // namespace vorsaline::testing
