/*
 * Runs the keffa_keys backend on one manager thread that owns the hotkeys and modifier triggers.
 * Other threads reach it through a command queue and wait for a reply, while the thread itself
 * turns key events into handle_shortcut_event calls. A second, short-lived thread captures keys
 * for the page when the user records a new chord; the normal shortcuts are suspended before it
 * starts and registered again when it ends. KeffaKeysState ties both threads together, and its
 * destructor joins them.
 */
#include "src/shortcut/keffa_keys.h"

#include <map>

#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/shortcut/bindings.h"

namespace vorsaline::shortcut {

// A modifier-only trigger starts on its press, before it is known whether another key will follow.
// A Chord outcome means one did, so the take begun by that press is discarded.
void dispatch_trigger_outcomes(ShortcutHost& app, const std::vector<keffa_keys::TriggerOutcome>& outcomes) {
  using Kind = keffa_keys::TriggerOutcome::Kind;
  for (const auto& outcome : outcomes) {
    switch (outcome.kind) {
      case Kind::Pressed:
      case Kind::Released:
        handle_shortcut_event(app, outcome.binding_id, outcome.hotkey, outcome.kind == Kind::Pressed);
        break;
      case Kind::Chord: {
        if (!is_dictation_binding(outcome.binding_id)) break;
        // Counted before the discard is sent, and even without a coordinator, so a take that is
        // just starting can see the change and skip its start feedback.
        app.modifier_chord_count().fetch_add(1);
        TranscriptionCoordinator* coordinator = app.coordinator();
        if (!coordinator) {
          log::warn(kKeffaKeysTarget, "TranscriptionCoordinator is not initialized");
        } else if (!coordinator->send_discard(outcome.binding_id)) {
          log::warn(kKeffaKeysTarget, "Transcription coordinator channel closed");
        }
        break;
      }
    }
  }
}

namespace {

// Everything the manager thread owns; only that thread touches it.
class KeysManager {
 public:
  KeysManager(ShortcutApp& app, std::unique_ptr<keffa_keys::HotkeyManager> hotkeys)
      : app_(app), hotkeys_(std::move(hotkeys)), triggers_(app.host().clock()) {}

  // Each pass empties the key events first and then handles at most one command. The 10 ms wait
  // for a command also paces the loop, so an idle thread looks for key events about a hundred
  // times a second. Shortcut handling runs on this thread, so slow work there delays both events
  // and replies.
  void run(keffa_keys::EventQueue<KeysCommand>& commands) {
    log::info(kKeffaKeysTarget, "keffa-keys manager thread started");
    while (true) {
      while (auto event = hotkeys_->try_recv()) {
        const auto it = by_hotkey_.find(event->id);
        // An event whose hotkey id has no entry, such as one still queued when its binding was
        // removed, is dropped.
        if (it == by_hotkey_.end()) continue;
        const bool pressed = event->state == keffa_keys::HotkeyState::Pressed;
        log::debug(kKeffaKeysTarget, "keffa-keys event: binding={}, hotkey={}, state={}", it->second.first,
                   it->second.second, pressed ? "Pressed" : "Released");
        handle_shortcut_event(app_.host(), it->second.first, it->second.second, pressed);
      }
      if (trigger_listener_) {
        while (auto event = trigger_listener_->try_recv()) {
          dispatch_trigger_outcomes(
              app_.host(), triggers_.on_event(*event, keffa_keys::key_delay_stats().last_key_delay_us.load()));
        }
      }
      KeysCommand command;
      const auto wait = commands.pop_for(std::chrono::milliseconds(10), command);
      if (wait == keffa_keys::EventQueue<KeysCommand>::Wait::TimedOut) continue;
      if (wait == keffa_keys::EventQueue<KeysCommand>::Wait::Closed) {
        log::info(kKeffaKeysTarget, "Command channel disconnected, shutting down");
        break;
      }
      if (std::holds_alternative<ShutdownCommand>(command)) {
        log::info(kKeffaKeysTarget, "keffa-keys manager thread shutting down");
        break;
      }
      if (auto* reg = std::get_if<RegisterCommand>(&command)) {
        reg->reply->set_value(register_binding(reg->binding_id, reg->hotkey));
      } else if (auto* unreg = std::get_if<UnregisterCommand>(&command)) {
        unreg->reply->set_value(unregister_binding(unreg->binding_id));
      }
    }
    // Requests still queued are answered at once (their reply channel closes).
    commands.close();
    while (commands.try_pop()) {
    }
    log::info(kKeffaKeysTarget, "keffa-keys manager thread stopped");
  }

 private:
  // The text is parsed before the old registration is dropped, so an unreadable chord leaves the
  // old one working. A failure after that point leaves the id with no registration.
  Status register_binding(const std::string& id, const std::string& hotkey_text) {
    auto hotkey = keffa_keys::parse_hotkey(hotkey_text);
    if (!hotkey) return fail(fmt::format("Failed to parse hotkey '{}': {}", hotkey_text, hotkey.error().message()));
    // A binding registered again replaces what it had.
    if (auto gone = unregister_binding(id); !gone) return gone;
    // A chord of modifiers alone goes to the trigger tracker, which needs a listener of its own; a
    // chord with a key goes to the hotkey manager. The listener is created for the first trigger
    // and shared by later ones.
    if (!hotkey->modifiers.empty() && !hotkey->key) {
      if (!trigger_listener_) {
        auto listener = app_.listener_factory()(nullptr);
        if (!listener) return fail(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
        trigger_listener_ = std::move(*listener);
      }
      triggers_.add(id, hotkey_text, hotkey->modifiers);
      log::debug(kKeffaKeysTarget, "Registered modifier trigger: {} -> {}", id, hotkey_text);
      return {};
    }
    auto registered = hotkeys_->register_hotkey(*hotkey);
    if (!registered) return fail(fmt::format("Failed to register hotkey: {}", registered.error().message()));
    // The two maps mirror each other, one finding the binding for an event and the other the
    // hotkey to remove; they must change together.
    by_hotkey_[*registered] = {id, hotkey_text};
    by_binding_[id] = *registered;
    log::debug(kKeffaKeysTarget, "Registered keffa-keys shortcut: {} -> {}", id, hotkey_text);
    return {};
  }

  // An unknown id is a success, which lets register_binding call this for a first registration.
  // Registering always clears the id first, so it sits either among the triggers or in the maps,
  // not in both.
  Status unregister_binding(const std::string& id) {
    if (triggers_.remove(id)) {
      // The last trigger takes the listener with it; the next modifier-only chord creates a new
      // one.
      if (triggers_.empty()) trigger_listener_.reset();
      log::debug(kKeffaKeysTarget, "Unregistered modifier trigger: {}", id);
      return {};
    }
    const auto it = by_binding_.find(id);
    if (it == by_binding_.end()) return {};
    // On failure the maps stay as they are, so the id can still be looked up for another attempt.
    if (auto done = hotkeys_->unregister(it->second); !done) {
      return fail(fmt::format("Failed to unregister hotkey: {}", done.error().message()));
    }
    by_hotkey_.erase(it->second);
    by_binding_.erase(it);
    log::debug(kKeffaKeysTarget, "Unregistered keffa-keys shortcut: {}", id);
    return {};
  }

  ShortcutApp& app_;
  std::unique_ptr<keffa_keys::HotkeyManager> hotkeys_;
  std::unique_ptr<keffa_keys::KeyboardListener> trigger_listener_;
  keffa_keys::ModifierTriggers triggers_;
  std::map<keffa_keys::HotkeyId, std::pair<std::string, std::string>> by_hotkey_;
  std::map<std::string, keffa_keys::HotkeyId> by_binding_;
};

// Blocks the caller until the manager thread replies or kReplyTimeout passes. A timeout does not
// withdraw the command, which may still be carried out later. It must not be called on the manager
// thread, which would wait for a reply only it can give.
Status request(KeffaKeysState& state, KeysCommand command, std::future<Status> answer, std::string_view what) {
  if (!state.command_sender->push(std::move(command))) return fail(fmt::format("Failed to send {} command", what));
  if (answer.wait_for(KeffaKeysState::kReplyTimeout) != std::future_status::ready) {
    return fail(fmt::format("Failed to receive {} response", what));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(fmt::format("Failed to receive {} response", what));
  }
}

// Does not join the recording thread, because that thread calls this itself when the time limit is
// reached.
void end_capture(KeffaKeysState& state) {
  state.recording_active = false;
  state.recording_loop_running = false;
  // Declared outside the locked block, so the listener is destroyed after recording_mutex is
  // released and the recording loop is not held up by it.
  std::unique_ptr<keffa_keys::KeyboardListener> listener;
  {
    std::lock_guard lock(state.recording_mutex);
    listener = std::move(state.recording_listener);
    state.recording_binding_id.reset();
  }
}

void run_recording_loop(KeffaKeysState& state, Clock::Monotonic started) {
  const Clock& clock = state.app.host().clock();
  while (state.recording_loop_running) {
    std::optional<keffa_keys::KeyEvent> event;
    {
      std::lock_guard lock(state.recording_mutex);
      // Polled under the lock, so end_capture cannot take the listener away during the call; once
      // it has, the pointer is null and no event is read.
      if (state.recording_listener) event = state.recording_listener->try_recv();
    }
    if (!event) {
      // The limit runs from the start of the capture, not from the last key, and is looked at only
      // when no event is waiting.
      if (clock.now() - started >= KeffaKeysState::kCaptureLimit) {
        log::info(kKeffaKeysTarget, "Key capture ended after {} s without a chord being committed",
                  KeffaKeysState::kCaptureLimit.count());
        end_capture(state);
        // When the limit ends the capture, the shortcuts must be registered again here, as they
        // would otherwise stay off until a stop request came.
        resume_all_shortcuts(state.app);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    state.app.events().emit("keffa-keys-event", keffa_keys_event_payload(*event));
  }
  log::debug(kKeffaKeysTarget, "Recording loop ended");
}

}  // namespace

KeffaKeysState::~KeffaKeysState() {
  recording_active = false;
  recording_loop_running = false;
  // The recording thread goes first because it uses this state and may still send commands to the
  // manager. Both threads must be joined, since destroying a joinable std::thread terminates the
  // program.
  if (recording_thread.joinable()) recording_thread.join();
  command_sender->push(ShutdownCommand{});
  std::lock_guard lock(manager_mutex);
  if (manager_thread.joinable()) manager_thread.join();
}

// The hotkey manager is created before anything else, so a failure leaves no thread and no managed
// state behind. Bindings that cannot be registered are logged one by one and do not make the start
// fail.
Status initialize_keffa_keys(ShortcutApp& app) {
  auto hotkeys = keffa_keys::HotkeyManager::create(app.listener_factory());
  if (!hotkeys) {
    const std::string text = fmt::format("Failed to create HotkeyManager: {}", hotkeys.error().message());
    log::error(kKeffaKeysTarget, "{}", text);
    return fail(text);
  }
  auto state = std::make_shared<KeffaKeysState>(app);
  // The thread holds the manager and the queue but not the state, so it does not keep the state
  // alive and the state's destructor can stop it.
  state->manager_thread = std::thread(
      [manager = std::make_shared<KeysManager>(app, std::move(*hotkeys)), commands = state->command_sender] {
        manager->run(*commands);
      });
  const settings::AppSettings stored = app.settings().get_logged();
  for (const auto& fallback : settings::default_bindings()) {
    if (fallback.id == "cancel") continue;
    if (fallback.id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    const auto it = stored.bindings.find(fallback.id);
    const ShortcutBinding binding = it == stored.bindings.end() ? fallback : it->second;
    // Registers through the local state, because register_keffa_keys_binding would find none until
    // the state is handed to app below.
    if (auto done = register_keffa_keys_shortcut(*state, binding); !done) {
      log::error(kKeffaKeysTarget, "Failed to register keffa-keys shortcut {} during init: {}", fallback.id, done.error());
    }
  }
  app.manage_keffa_keys_state(std::move(state));
  log::info(kKeffaKeysTarget, "keffa-keys shortcuts initialized");
  return {};
}

// A blank chord means the binding has no shortcut and counts as success. No command is sent, so a
// chord registered earlier for the same id stays until it is unregistered.
Status register_keffa_keys_shortcut(KeffaKeysState& state, const ShortcutBinding& binding) {
  if (trim_unicode_space(binding.current_binding).empty()) {
    log::debug(kKeffaKeysTarget, "Binding '{}' has no shortcut; skipping registration", binding.id);
    return {};
  }
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  return request(state, RegisterCommand{binding.id, binding.current_binding, reply}, std::move(answer), "register");
}

Status unregister_keffa_keys_shortcut(KeffaKeysState& state, std::string_view binding_id) {
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  return request(state, UnregisterCommand{std::string(binding_id), reply}, std::move(answer), "unregister");
}

Status register_keffa_keys_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  auto state = app.keffa_keys_state();
  if (!state) return fail("KeffaKeysState not initialized");
  return register_keffa_keys_shortcut(*state, binding);
}

Status unregister_keffa_keys_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  auto state = app.keffa_keys_state();
  if (!state) return fail("KeffaKeysState not initialized");
  return unregister_keffa_keys_shortcut(*state, binding.id);
}

// Modifier words come in a fixed order, ctrl, option, shift, command, fn, whatever order the keys
// went down in. With shift and command held and no other key, modifiers is ["shift","command"] and
// key is null. hotkey_string is empty when the event carries neither modifiers nor a key.
Json keffa_keys_event_payload(const keffa_keys::KeyEvent& event) {
  using keffa_keys::Modifiers;
  Json modifiers = Json::array();
  const std::pair<Modifiers, const char*> words[] = {
      {Modifiers::CTRL, "ctrl"}, {Modifiers::OPT, "option"}, {Modifiers::SHIFT, "shift"}, {Modifiers::CMD, "command"}};
  for (const auto& [pair, word] : words) {
    if (event.modifiers.intersects(pair)) modifiers.push_back(word);
  }
  if (event.modifiers.intersects(Modifiers::FN)) modifiers.push_back("fn");
  Json key = nullptr;
  if (event.key) key = keffa_keys::lower_case(keffa_keys::name(*event.key));
  const keffa_keys::Hotkey chord{event.modifiers, event.key};
  Json payload;
  payload["modifiers"] = modifiers;
  payload["key"] = key;
  payload["is_key_down"] = event.is_key_down;
  payload["hotkey_string"] = chord.modifiers.empty() && !chord.key ? std::string() : chord.to_string();
  return payload;
}

Status start_keffa_keys_recording(ShortcutApp& app, const std::string& binding_id) {
  if (app.settings().get().keyboard_implementation != settings::KeyboardImplementation::keffa_keys) {
    return fail("keffa-keys is not the active keyboard implementation");
  }
  auto state = app.keffa_keys_state();
  if (!state) return fail("KeffaKeysState not initialized");
  // Checked before anything is suspended: a second start must leave the running capture alone.
  if (state->recording_active) return fail("Already recording");
  // Suspended before listening, so that a chord typed for the capture does not also fire the
  // binding it belongs to. If the listener cannot be created, the shortcuts are put back.
  suspend_all_shortcuts(app);
  auto listener = app.listener_factory()(nullptr);
  if (!listener) {
    resume_all_shortcuts(app);
    return fail(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
  }
  // A capture that ended at its time limit leaves a finished but still joinable thread, and
  // assigning a new thread over it would terminate the program.
  if (state->recording_thread.joinable()) state->recording_thread.join();
  {
    std::lock_guard lock(state->recording_mutex);
    state->recording_listener = std::move(*listener);
    state->recording_binding_id = binding_id;
  }
  state->recording_active = true;
  // Set before the thread starts, because the loop tests it first and would end at once.
  state->recording_loop_running = true;
  state->recording_thread = std::thread(run_recording_loop, std::ref(*state), app.host().clock().now());
  log::debug(kKeffaKeysTarget, "Started keffa-keys recording mode");
  return {};
}

// Also works when no capture is running or the limit has already ended it: there is then nothing
// to clear, and registering a binding again replaces its earlier registration.
Status stop_keffa_keys_recording(ShortcutApp& app) {
  if (app.settings().get().keyboard_implementation != settings::KeyboardImplementation::keffa_keys) {
    return fail("keffa-keys is not the active keyboard implementation");
  }
  auto state = app.keffa_keys_state();
  if (!state) return fail("KeffaKeysState not initialized");
  end_capture(*state);
  // A thread cannot join itself, so a stop that arrives on the recording thread skips the join and
  // the loop ends by its cleared flag.
  if (state->recording_thread.joinable() && state->recording_thread.get_id() != std::this_thread::get_id()) {
    state->recording_thread.join();
  }
  log::debug(kKeffaKeysTarget, "Stopped keffa-keys recording mode");
  resume_all_shortcuts(app);
  return {};
}

}  // namespace vorsaline::shortcut
