/*
 * Builds a complete ShortcutApp for tests whose collaborators are fakes held as fixture members.
 * The app receives its hot-key facility through a factory and owns what that returns, so the
 * factory hands over a thin forwarder while the real fake stays with the fixture. A test first
 * shapes the settings through the setters, then drives the app, and afterwards reads the host, the
 * events, the keyboard or the facility.
 */
#pragma once
// The keyboard implementations over a settings file of their own, a scripted keyboard, a fake
// hot-key facility and a recording dispatch host.
#include <gtest/gtest.h>

#include <memory>

#include "keys/fake_keyboard.h"
#include "platform/fake/fake_global_hotkeys.h"
#include "platform/fake/fake_secrets.h"
#include "platform/global_hotkeys.h"
#include "src/ipc/event_sink.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/shortcut_app.h"
#include "tests/src/shortcut/fake_host.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::shortcut::testing {

// Hands the application a facility the test keeps.
class ForwardHotkeys final : public platform::GlobalHotkeys {
 public:
  explicit ForwardHotkeys(platform::GlobalHotkeys& target) : target_(target) {}
  Status register_hotkey(const keffa_keys::Hotkey& chord, Handler handler) override {
    return target_.register_hotkey(chord, std::move(handler));
  }
  Status unregister_hotkey(const keffa_keys::Hotkey& chord) override { return target_.unregister_hotkey(chord); }
  bool is_registered(const keffa_keys::Hotkey& chord) override { return target_.is_registered(chord); }

 private:
  // A reference, not ownership: the target must outlive this forwarder, while destroying the
  // forwarder leaves the target's registrations readable.
  platform::GlobalHotkeys& target_;
};

class ShortcutFixture : public ::testing::Test {
 protected:
  // The body runs once the members below are built, so the app can take references to them. Being
  // declared last, app is also destroyed first, before anything it refers to.
  ShortcutFixture() {
    app = std::make_unique<ShortcutApp>(host, events, store, keyboard.listener_factory(), [this] {
      return Result<std::unique_ptr<platform::GlobalHotkeys>>(std::make_unique<ForwardHotkeys>(facility));
    });
  }

  void set_implementation(settings::KeyboardImplementation implementation) {
    ASSERT_TRUE(store.update([&](settings::AppSettings& s) { s.keyboard_implementation = implementation; }));
  }
  // Indexing creates the binding when the id is new, whereas stored_chord uses at() and throws for
  // an id without one.
  void set_chord(const std::string& id, const std::string& chord) {
    ASSERT_TRUE(store.update([&](settings::AppSettings& s) { s.bindings[id].current_binding = chord; }));
  }
  std::string stored_chord(const std::string& id) { return store.get().bindings.at(id).current_binding; }

  vorsaline::testing::TempDir dir;
  // Needs dir to be declared above it, because the path of the settings file is taken from it.
  settings::SettingsStore store{std::make_shared<KvStore>(dir / "settings_store.json", std::chrono::seconds(10)),
                                std::make_shared<settings::KeyVault>(std::make_unique<platform::FakeSecretStore>())};
  FakeHost host;
  ipc::RecordingEventSink events;
  keffa_keys::FakeKeyboard keyboard;
  platform::FakeGlobalHotkeys facility;
  std::unique_ptr<ShortcutApp> app;
};

}  // namespace vorsaline::shortcut::testing
