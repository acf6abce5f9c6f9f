/*
 * Gives the dictation flow, the paste code and the rescue code one object through which they reach
 * the rest of the process. Managers are looked up by name in the managed state at each call, while
 * overlay and shared take state come from the core. Shell callbacks and shortcut handles can
 * arrive after construction, so they sit behind shell_mutex_ and are copied out before use. The
 * clipboard, keyboard layouts and key injector are opened on demand under x11_mutex_. Paste
 * watchers run on the scheduler against this same object, and a count of them holds back its
 * destruction.
 */
#include "src/app/core_dictation_host.h"

#include <thread>

#include <fmt/format.h>

#include "src/actions/action_table.h"
#include "src/app/core_commands.h"
#include "src/audio_toolkit/text/code_apps.h"
#include "src/base/logging.h"
#include "src/dictation_journal.h"
#include "src/ipc/dispatcher.h"
#include "src/keyboard_language.h"
#include "src/managers/history.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/secure_input.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/shortcut_app.h"
#include "src/transcription_coordinator.h"

namespace vorsaline::app {

namespace {

// Translates the stored setting by name, so the two enums may number their values differently. The
// return after the switch catches a value outside the listed ones, which then pastes as ctrl_v.
paste_tx::PasteMethod paste_method_of(settings::PasteMethod method) {
  switch (method) {
    case settings::PasteMethod::ctrl_v: return paste_tx::PasteMethod::ctrl_v;
    case settings::PasteMethod::direct: return paste_tx::PasteMethod::direct;
    case settings::PasteMethod::none: return paste_tx::PasteMethod::none;
    case settings::PasteMethod::shift_insert: return paste_tx::PasteMethod::shift_insert;
    case settings::PasteMethod::ctrl_shift_v: return paste_tx::PasteMethod::ctrl_shift_v;
    case settings::PasteMethod::external_script: return paste_tx::PasteMethod::external_script;
  }
  return paste_tx::PasteMethod::ctrl_v;
}

}  // namespace

// The probes are built from parts_, not from the parameter, which has been moved from by then.
// This relies on parts_ being declared before probes_, as members are initialised in declaration
// order. The frontmost_app and accessibility services are dereferenced here and must be set.
CoreDictationHost::CoreDictationHost(Parts parts)
    : parts_(std::move(parts)),
      probes_(*parts_.platform.frontmost_app, *parts_.platform.accessibility, parts_.platform.keyboard_grab.get()) {}

CoreDictationHost::~CoreDictationHost() {
  // A paste watcher still reading this host's clipboard ends within its own limits.
  std::unique_lock lock(watchers_mutex_);
  // The wait releases the mutex, so finishing watchers can lower the count meanwhile. With no
  // watcher running it returns at once; otherwise it lasts ten seconds at most.
  watchers_done_.wait_for(lock, std::chrono::seconds(10), [&] { return watchers_ == 0; });
}

void CoreDictationHost::set_shell(Shell shell) {
  std::lock_guard lock(shell_mutex_);
  shell_ = std::move(shell);
}

// Only weak references are kept, so this host doesn't prolong the life of either object. Users
// lock them for one call and do nothing when the object has gone.
void CoreDictationHost::set_shortcuts(std::weak_ptr<shortcut::ShortcutApp> app,
                                      std::weak_ptr<secure_input::SecureInput> secure) {
  std::lock_guard lock(shell_mutex_);
  shortcuts_ = std::move(app);
  secure_ = std::move(secure);
}

settings::AppSettings CoreDictationHost::settings() { return settings::get_settings(); }
// The stored settings pass through the core's engine switch, so the result can differ from
// settings(). Callers that need the stored values use that one.
settings::AppSettings CoreDictationHost::effective_settings() {
  return parts_.core->engine_switch.effective_settings(settings::get_settings());
}

std::shared_ptr<managers::AudioRecordingManager> CoreDictationHost::recording_manager() {
  return parts_.recording_manager ? parts_.recording_manager() : nullptr;
}

// Asked for at each call and not cached, so a manager put into the state after this host was made
// is still found.
std::shared_ptr<managers::TranscriptionManager> CoreDictationHost::transcription_manager() {
  return parts_.state->get<managers::TranscriptionManager>("transcriptionManager");
}

std::shared_ptr<HistoryManager> CoreDictationHost::history_manager() {
  return parts_.state->get<HistoryManager>("historyManager");
}

std::shared_ptr<dictation_journal::Journal> CoreDictationHost::journal() {
  return parts_.state->get<dictation_journal::Journal>("journal");
}

std::shared_ptr<models::ModelManager> CoreDictationHost::model_manager() {
  return parts_.state->get<models::ModelManager>("modelManager");
}

void CoreDictationHost::notify_pipeline_drained() {
  if (auto* coordinator = parts_.coordinator ? parts_.coordinator() : nullptr) coordinator->notify_pipeline_drained();
}

// Without a coordinator the input is dropped with a warning; it is not queued for later.
void CoreDictationHost::send_coordinator_input(shortcut::ShortcutInput input) {
  auto* coordinator = parts_.coordinator ? parts_.coordinator() : nullptr;
  if (!coordinator) {
    log::warn(actions::kTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator->send_input(std::move(input));
}

bool CoreDictationHost::post_to_main_thread(std::function<void()> job) {
  std::function<bool(std::function<void()>)> post;
  {
    std::lock_guard lock(shell_mutex_);
    post = shell_.post;
  }
  // Called outside the lock, because a shell that runs the job at once could lead back into this
  // host and block on shell_mutex_. Without a shell the job goes to a pool of one thread, so jobs
  // there don't overlap.
  if (post) return post(std::move(job));
  return main_thread_.submit(std::move(job));
}

void CoreDictationHost::spawn(std::function<void()> task) {
  if (!parts_.scheduler->spawn(std::move(task))) log::error(actions::kTarget, "The task could not be started: shutting down");
}

bool CoreDictationHost::show_notice(std::string_view code, std::optional<std::string> text,
                                    std::chrono::milliseconds duration) {
  return parts_.core->overlay.show_notice(code, std::move(text), duration);
}

void CoreDictationHost::emit_event(std::string_view event, const Json& payload) {
  if (parts_.events) parts_.events->emit(event, payload);
}

Status CoreDictationHost::emit(std::string_view event, const OrderedJson& payload) {
  if (!parts_.events) return fail("no event sink");
  // The sink takes Json, so the ordered payload is converted through its text form.
  parts_.events->emit(event, Json::parse(payload.dump()));
  return {};
}

// The caller must already hold x11_mutex_. A failed opening leaves layout_ null, so the next call
// tries again.
platform::KeyboardLayout* CoreDictationHost::layouts_locked() {
  if (!layout_ && parts_.platform.open_keyboard_layout) {
    if (auto opened = parts_.platform.open_keyboard_layout()) layout_ = std::move(*opened);
  }
  return layout_.get();
}

std::optional<std::string> CoreDictationHost::read_keyboard_language() {
  std::lock_guard lock(x11_mutex_);
  auto* layouts = layouts_locked();
  if (!layouts) return std::nullopt;
  return keyboard_language::current_keyboard_language(*layouts);
}

std::vector<std::string> CoreDictationHost::enabled_keyboard_languages() {
  std::lock_guard lock(x11_mutex_);
  auto* layouts = layouts_locked();
  if (!layouts) return {};
  return keyboard_language::enabled_keyboard_languages(*layouts);
}

audio_feedback::FeedbackContext CoreDictationHost::feedback() {
  audio_feedback::FeedbackContext context;
  context.host = parts_.audio_host ? parts_.audio_host() : nullptr;
  context.resolve_resource = resolve_resource_path;
  context.app_data_dir = [] { return portable::app_data_dir(); };
  // Hands over a function instead of a copy, so the settings are read when the feedback code asks
  // for them.
  context.settings = [] { return settings::get_settings(); };
  return context;
}

std::uint64_t CoreDictationHost::chord_counter() { return parts_.core->modifier_chord_count.load(); }

void CoreDictationHost::register_cancel_shortcut(settings::KeyboardImplementation) {
  std::shared_ptr<shortcut::ShortcutApp> app;
  {
    std::lock_guard lock(shell_mutex_);
    app = shortcuts_.lock();
  }
  if (!app) return;
  const auto stored = settings::get_settings();
  auto cancel = stored.bindings.find("cancel");
  // No stored "cancel" binding means there is nothing to register, and the take goes on without
  // one.
  if (cancel == stored.bindings.end()) return;
  // The registration follows the keyboard implementation of the shortcut backends.
  parts_.scheduler->spawn([app, binding = cancel->second] {
    if (auto st = shortcut::register_binding(*app, binding); !st)
      log::warn("keffa_app_lib::shortcut", "The cancel shortcut could not be registered for the take: {}", st.error());
  });
}

shortcut::CancelGuard& CoreDictationHost::cancel_guard() { return parts_.core->cancel_guard; }

void CoreDictationHost::secure_input_take_started() {
  std::shared_ptr<secure_input::SecureInput> secure;
  {
    std::lock_guard lock(shell_mutex_);
    secure = secure_.lock();
  }
  if (secure) secure->take_started();
}

void CoreDictationHost::secure_input_reset_after_take() {
  std::shared_ptr<secure_input::SecureInput> secure;
  {
    std::lock_guard lock(shell_mutex_);
    secure = secure_.lock();
  }
  if (secure) secure->reset_after_take();
}

bool CoreDictationHost::focus_is_terminal() {
  auto front = probes_.frontmost_process();
  // No known frontmost process counts as not a terminal.
  return front && spoken_syntax::is_terminal_app(front->bundle_id);
}

Status CoreDictationHost::initialize_key_injector() {
  std::lock_guard lock(x11_mutex_);
  if (injector_.initialized()) {
    log::debug(ipc::kTarget, "XTest key output already initialized");
    return {};
  }
  // A missing opener is turned into a failed result, so both cases share the error path below. Its
  // message then reads "Failed to initialize input system: Failed to initialize XTest key output:
  // no X server".
  auto keys = parts_.platform.open_key_output ? parts_.platform.open_key_output()
                                              : Result<std::unique_ptr<platform::KeyOutput>>(fail("no X server"));
  if (!keys) {
    const std::string inner = fmt::format("Failed to initialize XTest key output: {}", keys.error());
    log::warn(ipc::kTarget, "{} (accessibility permissions may not be granted)", inner);
    return fail("Failed to initialize input system: " + inner);
  }
  injector_.initialize(std::move(*keys));
  log::info(ipc::kTarget, "XTest key output initialized successfully after the permission grant");
  return {};
}

// Opens the clipboard once and keeps it. After a failure clipboard_ stays null, so a later paste
// tries again.
Status CoreDictationHost::ensure_clipboard() {
  std::lock_guard lock(x11_mutex_);
  if (!clipboard_) {
    if (!parts_.platform.open_clipboard) return fail("no clipboard on this desktop");
    auto board = parts_.platform.open_clipboard();
    if (!board) return fail(board.error());
    clipboard_ = std::move(*board);
  }
  return {};
}

Status CoreDictationHost::paste(const std::string& text, bool may_submit) {
  const auto method = settings::get_settings().paste_method;
  // These two methods go ahead even where no clipboard can be opened; for the others a failed
  // opening ends the paste before any text is sent.
  if (method != settings::PasteMethod::none && method != settings::PasteMethod::external_script) {
    if (auto st = ensure_clipboard(); !st) return st;
  }
  return paste_tx::paste(text, *this, may_submit);
}

void CoreDictationHost::rescue_paste(const std::string& text, paste_rescue::RescueReason reason) {
  paste_rescue::rescue_paste(*this, text, reason);
}

clipboard::KeyInjectorState& CoreDictationHost::key_injector() { return injector_; }

Status CoreDictationHost::write_clipboard_text(std::string_view text) {
  if (auto st = ensure_clipboard(); !st) return st;
  return clipboard_->write_text(std::string(text));
}

void CoreDictationHost::set_tray_state(actions::TrayState state) {
  std::function<void(int)> set;
  {
    std::lock_guard lock(shell_mutex_);
    set = shell_.set_tray_state;
  }
  // The shell gets a plain number, so the values of TrayState must stay in step with the numbering
  // the shell expects.
  if (set) set(static_cast<int>(state));
}

void CoreDictationHost::show_main_window() {
  std::function<void()> show;
  {
    std::lock_guard lock(shell_mutex_);
    show = shell_.show_main_window;
  }
  if (show) show();
}

paste_tx::PasteSettings CoreDictationHost::paste_settings() {
  // One snapshot feeds all the fields, so a settings change midway cannot mix old and new values
  // in a paste.
  const auto s = settings::get_settings();
  paste_tx::PasteSettings p;
  p.paste_method = paste_method_of(s.paste_method);
  p.reliable_paste = s.reliable_paste;
  p.paste_delay_ms = s.paste_delay_ms;
  p.paste_delay_after_ms = s.paste_delay_after_ms;
  p.append_trailing_space = s.append_trailing_space;
  p.clipboard_handling = s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard
                             ? paste_tx::ClipboardHandling::copy_to_clipboard
                             : paste_tx::ClipboardHandling::dont_modify;
  p.auto_submit = s.auto_submit;
  // Both lists name the same keys in the same order.
  p.auto_submit_key = static_cast<clipboard::AutoSubmitKey>(s.auto_submit_key);
  p.external_script_path = s.external_script_path;
  return p;
}

// Valid only after ensure_clipboard() has succeeded, as clipboard_ is null until then.
platform::Clipboard& CoreDictationHost::clipboard() { return *clipboard_; }

bool CoreDictationHost::start_paste_watcher(std::shared_ptr<paste_tx::PasteTransaction> transaction) {
  {
    std::lock_guard lock(watchers_mutex_);
    // Counted before the task is spawned; otherwise the destructor could see zero while a watcher
    // was about to start.
    ++watchers_;
  }
  // Must run exactly once for each increment, whether the watcher ran or was refused. Notifying
  // under the lock keeps the destructor from returning, and the condition variable from going, in
  // the middle of the call.
  auto done = [this] {
    std::lock_guard lock(watchers_mutex_);
    if (--watchers_ == 0) watchers_done_.notify_all();
  };
  const bool started = parts_.scheduler->spawn([this, done, transaction = std::move(transaction)]() mutable {
    paste_tx::run_paste_watcher(*this, std::move(transaction));
    done();
  });
  // A refused task never calls done itself. From no watchers, the count goes 0, 1 and back to 0
  // here, and the caller gets false.
  if (!started) done();
  return started;
}

}  // namespace vorsaline::app
