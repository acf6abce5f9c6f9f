/*
 * Assembles the core in one process: the start functions build its parts, store them in the
 * dispatcher's managed state under fixed names and register the commands that use them. Later
 * steps fetch earlier parts by those names and mostly fail with a message when one is absent, so
 * the order in start_core_commands matters. CoreApp joins the pieces for dictation: input reaches
 * its coordinator, actions go through CoreActionServices to the dictation host, and recorder
 * callbacks come back through CoreRecordingHooks. AudioCore opens the sound server when first
 * asked for it, and the hooks refer back to CoreApp weakly to avoid an ownership cycle.
 */
#include "src/app/core_commands.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/accessibility.h"
#include "platform/frontmost_app.h"
#include "platform/global_hotkeys.h"
#include "platform/keyboard_grab.h"
#include "platform/lid_state.h"
#include "platform/linux/pulse_audio_host.h"
#include "src/actions/action_table.h"
#include "src/actions/cancelled_take.h"
#include "src/actions/interruption.h"
#include "src/actions/paste_stage.h"
#include "src/actions/text_stage.h"
#include "src/actions/transcribe_action.h"
#include "src/app/core_dictation_host.h"
#include "src/app/log_setup.h"
#include "src/app/run.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/commands/app_info.h"
#include "src/commands/audio.h"
#include "src/commands/dictation_wrap.h"
#include "src/commands/engine.h"
#include "src/commands/history.h"
#include "src/commands/llm.h"
#include "src/commands/macwhisper.h"
#include "src/commands/media.h"
#include "src/commands/models.h"
#include "src/commands/post_process.h"
#include "src/commands/record_types.h"
#include "src/commands/recovery.h"
#include "src/commands/replacements.h"
#include "src/commands/settings_import.h"
#include "src/commands/transcription.h"
#include "src/dictation_journal.h"
#include "src/keyboard_language.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/devices.h"
#include "src/media_queue.h"
#include "src/overlay/card_commands.h"
#include "src/secure_input.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/commands.h"
#include "src/shortcut/setters.h"
#include "src/signal_handle.h"
#include "src/transcription_coordinator.h"
#include "src/tray/tray.h"
#include "src/utils.h"
#include "src/watched_folders.h"

namespace vorsaline::app {

namespace {

class CoreApp;

// The manager's view of the neighbours that run in this process: the level bands go to the
// overlay, the frames' times and levels to the take's microphone watch, silence notices to the
// coordinator, kept samples to the live preview and the dictation journal, a take cancelled while
// recording to history.
class CoreRecordingHooks final : public managers::RecordingHooks {
 public:
  // The overlay and the interruption record are held by reference and belong to the context's core
  // state, which must outlive these hooks. The live stream handle is made here so that
  // start_transcription_manager can later give its manager the very handle the recorder feeds.
  CoreRecordingHooks(overlay::Overlay& overlay, interruption::InterruptionState& interruption,
                     std::shared_ptr<dictation_journal::Journal> journal)
      : overlay_(overlay),
        interruption_(interruption),
        journal_(std::move(journal)),
        live_stream_(std::make_shared<managers::LiveStreamHandle>()) {}
  Result<std::filesystem::path> resolve_resource_path(const std::string& relative) override {
    // The qualified name reaches the free function; without it the call would find this override
    // and recurse.
    return app::resolve_resource_path(relative);
  }
  Result<bool> lid_closed() override { return platform::lid_closed(); }
  // The frame is noted before the overlay's throttle, so the watch sees every delivery.
  void emit_mic_level(std::vector<float> levels) override {
    interruption_.note_frame();
    overlay_.emit_mic_level(levels);
  }
  void note_signal(float level) override { interruption_.note_signal(level); }
  void notify_silence(std::uint64_t take_id) override;
  void feed_live_stream(std::span<const float> samples) override { live_stream_->feed_live_stream(samples); }
  void journal_append(std::span<const float> samples) override { journal_->append_samples(samples); }
  void journal_finish_current() override { journal_->finish_current(); }
  std::optional<std::string> journal_take_current() override { return journal_->take_current(); }
  void keep_cancelled_take(std::vector<float> samples, std::optional<std::string> journal_entry) override;

  // Called once CoreApp exists, since CoreApp is built from the AudioCore that already holds these
  // hooks. Until then the silence and cancelled-take notices find no application and are dropped.
  void set_app(std::weak_ptr<CoreApp> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  // The transcription manager's live preview is fed through this handle.
  const std::shared_ptr<managers::LiveStreamHandle>& live_stream() const { return live_stream_; }

 private:
  overlay::Overlay& overlay_;
  interruption::InterruptionState& interruption_;
  std::shared_ptr<dictation_journal::Journal> journal_;
  const std::shared_ptr<managers::LiveStreamHandle> live_stream_;
  std::mutex mutex_;
  // Guarded by mutex_. It is weak because CoreApp owns AudioCore, which owns these hooks; a strong
  // pointer would close the circle and none of the three would be freed.
  std::weak_ptr<CoreApp> app_;
};

// The sound server connection and the recording manager, made on first use and kept.
struct AudioCore {
  // May be empty on a desktop that offers no sound server; host_locked then answers with an error
  // instead of calling it.
  std::function<Result<std::unique_ptr<platform::AudioHost>>()> open_host;
  Scheduler* scheduler = nullptr;
  std::mutex mutex;
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<managers::AudioRecordingManager> manager;
  // Must be set before the first get_manager, which passes it to the manager being created.
  std::shared_ptr<CoreRecordingHooks> hooks;

  // The lock is held while the server is opened, so two first callers get one connection: the
  // second waits and then finds the host already stored.
  Result<std::shared_ptr<platform::AudioHost>> get_host() {
    std::lock_guard lock(mutex);
    return host_locked();
  }
  // The manager if one was made; dictation checks never open the sound server for it.
  std::shared_ptr<managers::AudioRecordingManager> existing_manager() {
    std::lock_guard lock(mutex);
    return manager;
  }
  Result<std::shared_ptr<managers::AudioRecordingManager>> get_manager() {
    std::lock_guard lock(mutex);
    // The kept manager is returned before the host is looked at, so once it exists a call here can
    // no longer fail.
    if (manager) return manager;
    // Uses host_locked rather than get_host because the mutex is already held and is not
    // recursive; locking it again would hang.
    auto h = host_locked();
    if (!h) return fail(h.error());
    managers::AudioRecordingManager::Options options;
    // Without an app data directory the mark keeps its default and the manager is still created,
    // so recording does not depend on this path.
    if (auto dir = portable::app_data_dir()) options.mute_mark = *dir / "output-muted-by-vorsaline";
    auto m = managers::AudioRecordingManager::create(*h, hooks, managers::SettingsAccess::process(), *scheduler, options);
    if (!m) return fail("Failed to initialize recording manager: " + m.error());
    // Stored after success only. A failed attempt leaves the manager empty, so the next call tries
    // again, reusing the host if that part had already opened.
    manager = *m;
    return manager;
  }

 private:
  // The caller must hold the mutex. An open host is reused; a failed opening stores nothing, so a
  // server that starts later is found by a later call.
  Result<std::shared_ptr<platform::AudioHost>> host_locked() {
    if (host) return host;
    if (!open_host) return fail("no sound server on this desktop");
    auto h = open_host();
    if (!h) return fail(h.error());
    host = std::move(*h);
    return host;
  }
};

// The dictation flow's actions.
class CoreActionServices final : public actions::ActionServices {
 public:
  CoreActionServices(utils::CancelSteps& cancel, actions::DictationHost& host, const ManagedState& state)
      : cancel_(cancel), host_(host), state_(state) {}
  void transcribe_start(shortcut::ShortcutHost&, std::string_view binding_id, std::string_view shortcut, bool,
                        bool) override {
    // The host passed in by dispatch is ignored: the flow runs on the dictation host given at
    // construction, which belongs to the same CoreApp.
    actions::transcribe_start(host_, binding_id, shortcut);
  }
  void transcribe_stop(shortcut::ShortcutHost&, std::string_view binding_id, std::string_view shortcut,
                       bool post_process, bool command) override {
    actions::transcribe_stop(host_, binding_id, shortcut, post_process, command);
  }
  void cancel_current_operation(shortcut::ShortcutHost&) override { utils::cancel_current_operation(cancel_); }
  void undo_last_insertion(shortcut::ShortcutHost&) override { actions::undo_last_insertion(host_); }
  // The recording state is read at the moment of the key press and passed along, as the dictation
  // host is given no other hint of it in this call.
  void flip_stamp(shortcut::ShortcutHost& app) override { actions::flip_stamp(host_, app.is_recording()); }
  void switch_model(shortcut::ShortcutHost&) override {
    // Looked up on each press because the engine services are registered after this object is
    // made. Until then the action does nothing.
    if (auto engines = state_.get<commands::EngineServices>(commands::engine_services_state))
      engine_switch::switch_model(engines->env);
  }

 private:
  utils::CancelSteps& cancel_;
  actions::DictationHost& host_;
  const ManagedState& state_;
};

// The application handle of this process: dispatch's view, the coordinator's environment and the
// cancel's steps. The coordinator is stopped first, before anything it reaches goes away.
class CoreApp final : public shortcut::ShortcutHost,
                      public transcription_coordinator::CoordinatorEnv,
                      public utils::CancelSteps {
 public:
  CoreApp(std::shared_ptr<AudioCore> audio, ManagedState& state, EventSink& events, AppContext& context)
      : audio_(std::move(audio)),
        context_(context),
        dictation_(dictation_parts(state, events)),
        services_(std::make_shared<CoreActionServices>(*this, dictation_, state)),
        actions_(actions::make_action_map(services_)) {
    // Started last, in the constructor's body: the coordinator is handed this object as its
    // environment, so each member it may reach has to be complete first.
    coordinator_ = transcription_coordinator::TranscriptionCoordinator::start(*this, system_clock());
  }
  // Resetting in the body, not leaving it to member destruction, ends the coordinator while this
  // object is still a whole CoreApp and its overrides can still be called.
  ~CoreApp() override { coordinator_.reset(); }

  CoreDictationHost& dictation() { return dictation_; }

  // Dispatch and the coordinator.
  settings::AppSettings shortcut_settings() override { return settings::process_settings().get(); }
  transcription_coordinator::TranscriptionCoordinator* coordinator() override { return coordinator_.get(); }
  shortcut::ShortcutAction* action(std::string_view binding_id) override {
    return actions::find_action(actions_, binding_id);
  }
  // Before the first take no manager exists, and the answer is false without making one.
  bool is_recording() override {
    auto m = audio_->existing_manager();
    return m && m->is_recording();
  }
  bool overlay_available() override { return overlay().available(); }
  bool post_to_main_thread(std::function<void()> job) override {
    return dictation_.post_to_main_thread(std::move(job));
  }
  void emit_cancel_armed(const std::string& chord) override { overlay().emit_cancel_armed(chord); }
  shortcut::CancelGuard& cancel_guard() override { return context_.core_state().cancel_guard; }
  const Clock& clock() override { return system_clock(); }
  std::atomic<std::uint64_t>& modifier_chord_count() override { return context_.core_state().modifier_chord_count; }

  shortcut::ShortcutHost& app() override { return *this; }
  // Zero stands for no manager yet.
  std::uint64_t current_take() override {
    auto m = audio_->existing_manager();
    return m ? m->current_take_id() : 0;
  }
  bool overlay_enabled() override { return overlay().enabled(); }
  void post_hands_free() override {
    (void)dictation_.post_to_main_thread([this] { overlay().emit_hands_free(); });
  }
  // A cancel from a shortcut action, from the coordinator, from a command or from the free
  // function below runs the same sequence with this object supplying the steps, so a change to a
  // step affects all four.
  void cancel_current_operation() override { utils::cancel_current_operation(*this); }
  transcription_coordinator::SharedPressTimeline& press_timeline() override {
    return context_.core_state().press_timeline;
  }

  // The cancel's steps; those of parts not in this process do nothing.
  void reset_secure_input() override { dictation_.secure_input_reset_after_take(); }
  // False when there is no manager, the same answer as when the manager had nothing to cancel.
  bool cancel_recording() override {
    auto m = audio_->existing_manager();
    return m && m->cancel_recording();
  }
  void clear_stamp_override() override { dictation_.stamp_override().reset(); }
  void forget_front_app() override { actions::forget_front_app(dictation_); }
  void stop_live_stream() override {
    // The transcription manager is asked for at the time of the cancel, since it is created after
    // CoreApp; with none there is no preview to stop.
    if (auto tm = dictation_.transcription_manager()) tm->stop_live_stream();
  }
  void clear_keyboard_language() override { context_.core_state().keyboard_language.reset(); }
  void set_tray_idle() override { dictation_.set_tray_state(actions::TrayState::idle); }
  void hide_overlay() override { overlay().hide_overlay(); }
  void maybe_unload_immediately(std::string_view) override {}

 private:
  overlay::Overlay& overlay() { return context_.core_state().overlay; }
  // Runs inside the constructor's initialiser list, while dictation_ is being built. It may
  // therefore read only audio_ and context_, which are declared earlier; anything later has to be
  // reached through a callback that runs after construction.
  CoreDictationHost::Parts dictation_parts(ManagedState& state, EventSink& events) {
    CoreDictationHost::Parts parts;
    parts.state = &state;
    parts.events = &events;
    // Asking for the manager makes it on first use and may open the sound server. A failure
    // becomes a null pointer and its text is lost here, so code that must report the reason should
    // go through AudioCore itself.
    parts.recording_manager = [audio = audio_]() -> std::shared_ptr<managers::AudioRecordingManager> {
      auto m = audio->get_manager();
      return m ? *m : nullptr;
    };
    parts.audio_host = [audio = audio_]() -> std::shared_ptr<platform::AudioHost> {
      auto h = audio->get_host();
      return h ? *h : nullptr;
    };
    // Reads the member at each call instead of capturing its value: the coordinator does not exist
    // yet when the parts are put together.
    parts.coordinator = [this] { return coordinator_.get(); };
    parts.platform = context_.platform();
    parts.scheduler = &context_.scheduler();
    parts.core = &context_.core_state();
    return parts;
  }

  // The order of these members is also the order of construction. dictation_ is built from audio_
  // and context_, services_ refers to dictation_, and actions_ is made from services_; moving one
  // above what it uses would hand out an unbuilt object. Destruction runs the other way.
  std::shared_ptr<AudioCore> audio_;
  AppContext& context_;
  CoreDictationHost dictation_;
  std::shared_ptr<CoreActionServices> services_;
  const actions::ActionMap actions_;
  std::unique_ptr<transcription_coordinator::TranscriptionCoordinator> coordinator_;
};

// The lock covers just the copy of the pointer, so saving the take does not run under it. The
// strong copy keeps the application alive until the call returns. If the application is already
// gone, the samples and the journal entry are let go without reaching history.
void CoreRecordingHooks::keep_cancelled_take(std::vector<float> samples, std::optional<std::string> journal_entry) {
  std::shared_ptr<CoreApp> app;
  {
    std::lock_guard lock(mutex_);
    app = app_.lock();
  }
  if (app) cancelled_take::keep_cancelled_take(app->dictation(), std::move(samples), std::move(journal_entry));
}

// Works like keep_cancelled_take: pointer copied under the lock, call made outside it. The take's
// number travels with the notice, so the coordinator can tell which take it belongs to.
void CoreRecordingHooks::notify_silence(std::uint64_t take_id) {
  std::shared_ptr<CoreApp> app;
  {
    std::lock_guard lock(mutex_);
    app = app_.lock();
  }
  if (app) app->coordinator()->notify_silence(take_id);
}

// The shortcut backends with the application they dispatch to, and the watch on secret focus that
// shadows their bindings; the later members go first.
struct Shortcuts {
  // The initialisers after the first read the host member, not core_app, which has been moved from
  // by then. The shortcut application refers to *host and the secure input watch refers to app, so
  // the declaration order of the three members must stay as it is.
  Shortcuts(EventSink& events, std::shared_ptr<CoreApp> core_app, AppContext& context, std::function<void()> refresh_tray)
      : host(std::move(core_app)),
        app(*host, events, settings::process_settings(), context.platform().key_listener,
            context.platform().open_global_hotkeys),
        secure(std::make_shared<secure_input::SecureInput>(app, host->dictation().probes(), std::move(refresh_tray),
                                                          context.scheduler())) {}
  std::shared_ptr<CoreApp> host;
  shortcut::ShortcutApp app;
  std::shared_ptr<secure_input::SecureInput> secure;
};

// Runs a shell call on the main thread and waits for its answer.
Status on_main_thread(platform::Shell& shell, std::function<Status()> call) {
  // The promise is shared because std::function needs a copyable job and a promise can only be
  // moved. The waiting side and the job each hold it.
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  // A refused post returns at once; waiting after it would never end, as no job would set the
  // answer.
  if (auto posted = shell.post([done, call = std::move(call)] { done->set_value(call()); }); !posted)
    return fail(posted.error());
  // Blocks until the job has run. If the shell only queues the job, the caller must not be on the
  // main thread, which would be waiting for itself.
  return answer.get();
}

// Gathers what the application commands need as callbacks. The two that act on the dictation flow
// hold CoreApp weakly, so these services do not prolong its life and the calls do nothing once it
// has gone.
std::shared_ptr<commands::AppInfoServices> app_info_services(EventSink& events, AppContext& context, platform::Shell* shell,
                                                             std::shared_ptr<CoreApp> core_app) {
  auto s = std::make_shared<commands::AppInfoServices>();
  s->events = &events;
  s->updater_disabled = updater_disabled_by_env;
  s->show_main_window = [weak = std::weak_ptr<CoreApp>(core_app)] {
    if (auto a = weak.lock()) a->dictation().show_main_window();
  };
  s->cancel_operation = [weak = std::weak_ptr<CoreApp>(core_app)] {
    if (auto a = weak.lock()) a->cancel_current_operation();
  };
  s->executable_dir = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    // On Linux this link points at the running binary, so the answer does not depend on the
    // working directory or on how the program was started.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe.parent_path();
  };
  s->log_dir = log_dir;
  // Captures the shared levels object, so a change made by the command is seen by the outputs that
  // read the same object, with no restart.
  s->set_log_filter = [levels = context.log_levels()](std::uint8_t level) { levels->level.store(level); };
  s->resolve_resource = resolve_resource_path;
  if (shell)
    s->open_uri = [shell](const std::string& uri) { return on_main_thread(*shell, [shell, uri] { return shell->open_uri(uri); }); };
  s->engine_switch = &context.core_state().engine_switch;
  s->running_apps = context.platform().running_apps;
  s->frontmost = context.platform().frontmost_app;
  s->claim_sources = key_conflicts::system_sources();
  return s;
}

// The engine switch over the transcription manager, with the tray, the recording flag and the
// overlay's notices of this process.
Status start_engine_commands(Dispatcher& dispatcher, EventSink& events, AppContext& context, platform::Shell* shell,
                             const std::shared_ptr<CoreApp>& core_app) {
  // Both parts have to be in the managed state already, so this must follow start_audio_commands
  // and start_transcription_manager.
  auto transcription = dispatcher.state().get<managers::TranscriptionManager>("transcriptionManager");
  auto audio = dispatcher.state().get<AudioCore>("audioCore");
  if (!transcription || !audio) return fail("the engine switch needs the transcription and recording managers");
  auto s = std::make_shared<commands::EngineServices>();
  s->env = commands::switch_env(transcription, [] { return settings::get_settings(); }, context.core_state().engine_switch,
                                events, context.scheduler());
  // Keeps a plain reference to the dispatcher, which must outlive the engine services. The tray is
  // looked up at each call, and nothing happens while there is none.
  s->env.refresh_tray = [&dispatcher] {
    if (auto tray = dispatcher.state().get<tray::Tray>(std::string(tray_state_name))) tray->refresh_tray();
  };
  // Counts a vanished application as not recording.
  s->env.is_recording = [weak = std::weak_ptr<CoreApp>(core_app)] {
    auto a = weak.lock();
    return a && a->is_recording();
  };
  s->env.show_notice = [weak = std::weak_ptr<CoreApp>(core_app)](std::string_view code, std::chrono::milliseconds duration) {
    if (auto a = weak.lock()) a->dictation().show_notice(code, std::nullopt, duration);
  };
  s->shell = shell;
  // The two accessors differ on purpose of use: asking for the host may open the sound server,
  // while asking for the manager returns null if no take has needed one.
  s->audio_host = [audio] { return audio->get_host(); };
  s->recording_manager = [audio] { return audio->existing_manager(); };
  s->scheduler = &context.scheduler();
  return commands::register_engine_commands(dispatcher, std::move(s));
}

}  // namespace

// Returns the first candidate that exists. For /usr/bin/vorsaline and resources/a.wav it tries
// /usr/bin/resources/a.wav, then /usr/resources/a.wav, then /usr/share/vorsaline/resources/a.wav.
// A copy beside the binary therefore wins over an installed one.
Result<std::filesystem::path> resolve_resource_path(const std::string& relative) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the executable's folder is unknown: " + ec.message());
  // The build tree (bin/ beside resources/), a folder holding both, and an installation under a
  // prefix (<prefix>/bin/vorsaline, <prefix>/share/vorsaline/resources).
  const auto bin = exe.parent_path();
  for (const auto& base : {bin, bin.parent_path(), bin.parent_path() / "share" / "vorsaline"}) {
    auto p = base / relative;
    // With the error code passed in, a path that cannot be examined counts as missing and the
    // search goes on; the other overload would throw.
    if (std::filesystem::exists(p, ec)) return p;
  }
  return fail("no resource " + relative + " beside " + exe.parent_path().string());
}

// Has to run before start_transcription_manager, which fetches the model manager by the name
// stored here. A failure is both logged and returned, and nothing is stored.
Status start_model_commands(Dispatcher& dispatcher, EventSink& events) {
  auto models = models::ModelManager::create(models::default_model_manager_env(
      &events, false, [](std::string_view relative) { return resolve_resource_path(std::string(relative)); }));
  if (!models) {
    log::error("keffa_app_lib::managers::model", "Failed to initialize model manager: {}", models.error());
    return fail(fmt::format("Failed to initialize model manager: {}", models.error()));
  }
  // Its commands are registered with the transcription manager's, which they use.
  dispatcher.state().manage("modelManager", std::shared_ptr<models::ModelManager>(*models));
  return {};
}

// Builds the recording side and CoreApp and stores them as journal, CoreApp and audioCore. Each
// later step that touches dictation looks one of these up, so it must come before them. The
// returned accessor makes the manager on demand.
Result<RecordingManagerAccess> start_audio_commands(Dispatcher& dispatcher, EventSink& events,
                                                    AppContext& context, bool open_now) {
  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail("Failed to resolve the app data directory");
  // The journal opens inside this directory, so the directory has to exist first.
  if (auto st = ensure_private_dir(*data_dir); !st) return fail(st.error());
  auto journal = dictation_journal::Journal::open(*data_dir);
  if (!journal) return fail(journal.error());
  dispatcher.state().manage("journal", *journal);

  auto core = std::make_shared<AudioCore>();
  core->open_host = context.platform().open_audio_host;
  core->scheduler = &context.scheduler();
  // The hooks receive the same overlay and interruption record that the rest of the core uses
  // through the context, and the same journal that is stored for recovery.
  core->hooks = std::make_shared<CoreRecordingHooks>(context.core_state().overlay, context.core_state().interruption,
                                                    *journal);
  auto core_app = std::make_shared<CoreApp>(core, dispatcher.state(), events, context);
  // Closes the loop that construction could not: the hooks were needed to fill AudioCore, and
  // AudioCore was needed to build CoreApp.
  core->hooks->set_app(core_app);
  dispatcher.state().manage("CoreApp", core_app);
  // Signals and second starts reach the coordinator as a single press of a binding; the source
  // stands where a key chord would.
  dispatcher.state().manage(std::string(signal_handle::coordinator_state),
                            std::make_shared<signal_handle::ToggleSender>(
                                [weak = std::weak_ptr<CoreApp>(core_app)](std::string_view binding, std::string_view source) {
                                  auto app = weak.lock();
                                  // A signal arriving after the application has gone is ignored.
                                  if (!app) return;
                                  shortcut::ShortcutInput press;
                                  press.binding_id = std::string(binding);
                                  press.shortcut = std::string(source);
                                  // Just a press is sent, with no release to follow, so the input
                                  // is given toggle activation whatever the binding's own setting
                                  // is.
                                  press.pressed = true;
                                  press.activation = settings::ShortcutActivation::toggle;
                                  press.programmatic = true;
                                  app->coordinator()->send_input(std::move(press));
                                }));
  dispatcher.state().manage("audioCore", core);

  auto services = std::make_shared<commands::AudioCommandServices>();
  services->host = [core] { return core->get_host(); };
  // Passes the whole result on, so audio commands can report why the manager could not be made,
  // unlike the dictation host's accessor, which yields null.
  services->manager = [core] { return core->get_manager(); };
  services->settings = managers::SettingsAccess::process();
  services->resolve_resource = resolve_resource_path;
  services->app_data_dir = [] { return portable::app_data_dir(); };
  if (auto st = commands::register_audio_commands(dispatcher, services); !st) return fail(st.error());
  // A sound server that is not up yet is tried again at the first take.
  if (open_now)
    if (auto m = core->get_manager(); !m) log::error("keffa_app_lib::managers::audio", "{}", m.error());
  // The accessor shares ownership of AudioCore and looks the manager up at each call, so a caller
  // that failed once can succeed later.
  return RecordingManagerAccess([core] { return core->get_manager(); });
}

// Requires the model manager. The recording side is optional here: with it the new manager also
// learns whether a take is running and receives the live preview's samples.
Status start_transcription_manager(Dispatcher& dispatcher, EventSink& events, AppContext& context) {
  auto model_manager = dispatcher.state().get<models::ModelManager>("modelManager");
  if (!model_manager) return fail("the transcription manager needs the model manager, which is not running");
  managers::init_transcribe_backends();
  // Applied before the manager is created, so the setting is in place by the time the manager can
  // load an engine.
  managers::apply_ort_accelerator(settings::get_settings());
  auto env = managers::default_transcription_env(&events, context.platform().frontmost_app, context.platform().thread_priority,
                                               context.scheduler());
  env.keyboard_language = &context.core_state().keyboard_language;
  env.engine_switch = &context.core_state().engine_switch;
  if (auto core = dispatcher.state().get<AudioCore>("audioCore")) {
    // Asks for the existing manager only, so checking for a running take does not open the sound
    // server.
    env.is_recording = [core] {
      auto m = core->existing_manager();
      return m && m->is_recording();
    };
    // This is the handle the recording hooks feed. Samples go from the recorder through
    // feed_live_stream into it and on to this manager's preview; a second handle would leave the
    // preview without sound.
    env.live_stream = core->hooks->live_stream();
  }
  auto transcription = managers::TranscriptionManager::create(std::move(env), model_manager);
  if (auto st = commands::register_model_commands(dispatcher, model_manager, transcription); !st) return st;
  // The page's own single run gets the event sink and so reports its progress, in contrast to the
  // queue's job in start_media_queue, which gets a null one.
  if (auto st = media::register_media_commands(dispatcher, {{}, transcription, &events, {}}); !st) return st;
  return commands::register_transcription_commands(dispatcher, transcription);
}

Status start_history_commands(Dispatcher& dispatcher, EventSink& events, const std::filesystem::path& data_dir) {
  // The error is given a prefix so that a failed start names the part that failed.
  if (auto st = commands::register_history_commands(dispatcher, events, data_dir); !st)
    return fail(fmt::format("Failed to initialize history manager: {}", st.error()));
  return {};
}

// Must follow start_transcription_manager, whose manager does the work of each queued source.
Status start_media_queue(Dispatcher& dispatcher, EventSink& events, AppContext& context) {
  auto transcription = dispatcher.state().get<managers::TranscriptionManager>("transcriptionManager");
  if (!transcription) return fail("the media queue needs the transcription manager, which is not running");
  // Queued jobs send no progress: the page shows the progress and transcript of its own single
  // run, and a queued or watched file's events, which say nothing of whose they are, would replace
  // them while both run. The queue's own changes still reach the page.
  auto job = std::make_shared<const media::MediaApp>(media::MediaApp{{}, transcription, nullptr, {}});
  auto queue = media_queue::MediaQueue::create(
      [job](std::string_view source) { return media::transcribe_source(*job, source); }, &events, context.scheduler());
  // Stored under the name that start_watched_folders_scanner looks up, so the scanner puts its
  // files into this same queue.
  dispatcher.state().manage(std::string(media_queue_state_name), queue);
  if (auto st = media_queue::register_media_queue_commands(dispatcher, queue); !st) return st;
  return watched_folders::register_watched_folder_commands(dispatcher, settings::process_settings());
}

Status start_watched_folders_scanner(Dispatcher& dispatcher, AppContext& context) {
  auto queue = dispatcher.state().get<media_queue::MediaQueue>(media_queue_state_name);
  if (!queue) return fail("the watched folders need the media queue, which is not running");
  // The folder list is read from the settings each time the scanner calls the function, so a
  // folder added or removed while running is taken up without a restart.
  watched_folders::watched_folders_scanner(context.scheduler(), std::move(queue),
                                           [] { return settings::get_settings().watched_folders; });
  return {};
}

// Registers the remaining commands and sets up the shortcuts without starting them. The first
// group needs only settings and the context; from the CoreApp lookup on, the recording side must
// be present. Registration stops at the first failure, and what was registered before it stays
// registered.
Status start_other_commands(Dispatcher& dispatcher, EventSink& events, AppContext& context, platform::Shell* shell) {
  if (auto st = commands::register_replacements_commands(dispatcher); !st) return st;
  auto& store = settings::process_settings();
  if (auto st = commands::register_macwhisper_commands(dispatcher, store, preferences_tool::system_tool()); !st) return st;
  if (auto st = settings_import::register_settings_import_commands(dispatcher, store, preferences_tool::system_tool()); !st)
    return st;
  if (auto st = commands::register_llm_commands(dispatcher); !st) return st;
  if (auto st = overlay::register_card_commands(dispatcher, context.core_state().overlay); !st) return st;
  if (auto st = commands::register_post_process_commands(dispatcher, settings::process_settings(), context.clock()); !st)
    return st;

  // The strong pointer found here is what the recovery, retranscription, stamp and shortcut
  // commands build on, so none of them can be set up without start_audio_commands.
  auto core_app = dispatcher.state().get<CoreApp>("CoreApp");
  if (!core_app) return fail("the shortcuts need the recording manager's application, which is not running");
  // The pointer made here owns CoreApp but points at the dictation host inside it, which is a
  // member with no owner of its own. Holding it keeps the whole application alive.
  if (auto st = recovery::register_recovery_commands(
          dispatcher, std::shared_ptr<actions::DictationHost>(core_app, &core_app->dictation()));
      !st)
    return st;
  if (auto st = commands::register_retranscription_commands(
          dispatcher, std::shared_ptr<actions::DictationHost>(core_app, &core_app->dictation()));
      !st)
    return st;
  if (auto st = commands::register_dictation_wrap_commands(
          dispatcher, std::shared_ptr<actions::DictationHost>(core_app, &core_app->dictation()),
          context.platform().frontmost_app, settings::process_settings(), context.clock());
      !st)
    return st;
  // The tray is made after the commands; until then there is none to refresh.
  const auto refresh_tray = [&dispatcher] {
    // Captures the dispatcher by reference, so whoever keeps this callback must not call it after
    // the dispatcher has gone.
    if (auto tray = dispatcher.state().get<tray::Tray>(std::string(tray_state_name))) tray->refresh_tray();
  };
  auto shortcuts = std::make_shared<Shortcuts>(events, core_app, context, refresh_tray);
  // A changed binding alters what the watch on secret focus has to shadow, so it is told after
  // each change. The callback is held by the app of the same bundle and takes a plain pointer,
  // adding no further owner.
  shortcuts->app.set_after_binding_change([secure = shortcuts->secure.get()] { secure->reconcile_fallback(); });
  dispatcher.state().manage("Shortcuts", shortcuts);
  core_app->dictation().set_shortcuts(std::shared_ptr<shortcut::ShortcutApp>(shortcuts, &shortcuts->app),
                                      std::shared_ptr<secure_input::SecureInput>(shortcuts, shortcuts->secure.get()));
  // The commands keep the whole bundle alive, host included.
  if (auto st = secure_input::register_secure_input_commands(
          dispatcher, std::shared_ptr<secure_input::SecureInput>(shortcuts, shortcuts->secure.get()),
          context.platform().key_listener);
      !st)
    return st;
  const std::shared_ptr<shortcut::ShortcutApp> app(shortcuts, &shortcuts->app);
  if (auto st = shortcut::register_shortcut_commands(dispatcher, app); !st) return st;
  // Answers with a JSON null on success. The body owns CoreApp, so the dictation host it calls
  // stays valid for as long as the command is registered.
  if (auto st = dispatcher.register_body("initialize_key_injector", {}, "null",
                                         [core_app](const ipc::CommandContext&) -> Result<Json> {
                                           if (auto made = core_app->dictation().initialize_key_injector(); !made)
                                             return fail(made.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = commands::register_app_info_commands(dispatcher, app_info_services(events, context, shell, core_app));
      !st)
    return st;
  // Comes after the managers are stored, because it refuses to start without the transcription
  // manager and AudioCore.
  if (auto st = start_engine_commands(dispatcher, events, context, shell, core_app); !st) return st;
  shortcut::SetterServices setters;
  setters.app = app;
  setters.updater_disabled = updater_disabled_by_env;
  // Writes into the levels object shared with the outputs, as the log filter command does, so both
  // settings act on one record.
  setters.set_page_logging = [levels = context.log_levels()](bool enabled) { levels->page_enabled = enabled; };
  setters.shell = shell;
  setters.set_overlay_enabled = [&context](bool enabled) { context.core_state().overlay.set_enabled(enabled); };
  setters.reposition_overlay = [&context] { context.core_state().overlay.reposition_on_main_thread(); };
  setters.refresh_tray = refresh_tray;
  // If there is no transcription manager the callback stays unset, and the setting commands are
  // registered all the same.
  if (auto transcription = dispatcher.state().get<managers::TranscriptionManager>("transcriptionManager"))
    setters.set_reload_pending = [transcription] { transcription->set_reload_pending(); };
  if (auto audio = dispatcher.state().get<AudioCore>("audioCore"))
    setters.update_vad_backend = [audio](settings::VadBackend backend) -> Status {
      // May create the manager and with it open the sound server, even if no take has been made
      // yet. A failure is returned, so the setting's command can report it.
      auto manager = audio->get_manager();
      if (!manager) return fail(manager.error());
      return (*manager)->update_vad_backend(backend);
    };
  setters.set_tray_visibility = [&dispatcher, shell](bool visible) {
    auto tray = dispatcher.state().get<tray::Tray>(std::string(tray_state_name));
    // The change is posted and not waited for. The job holds the tray, which keeps it alive until
    // the job has run, and a refused post is ignored. With no tray or no shell the call does
    // nothing.
    if (tray && shell) (void)shell->post([tray, visible] { tray->set_tray_visibility(visible); });
  };
  return shortcut::register_setting_commands(dispatcher, std::move(setters));
}

Status start_shortcuts(Dispatcher& dispatcher) {
  // Separate from registration so that the owner decides when keys start to be heard;
  // start_other_commands must have stored the bundle first.
  auto shortcuts = dispatcher.state().get<Shortcuts>("Shortcuts");
  if (!shortcuts) return fail("the shortcuts are not set up");
  return shortcut::initialize_shortcuts(shortcuts->app);
}

// Needs the same stored bundle as start_shortcuts. It reports success once the monitor has been
// asked to start.
Status start_secure_input_monitor(Dispatcher& dispatcher) {
  auto shortcuts = dispatcher.state().get<Shortcuts>("Shortcuts");
  if (!shortcuts) return fail("the shortcuts are not set up");
  shortcuts->secure->start_monitor();
  return {};
}

// Gives an already built dictation host its window, tray and main-thread posting callbacks,
// because CoreApp is made before a shell is attached to it.
Status set_dictation_shell(Dispatcher& dispatcher, DictationShell shell) {
  auto core_app = dispatcher.state().get<CoreApp>("CoreApp");
  if (!core_app) return fail("the dictation flow needs the recording manager's application, which is not running");
  core_app->dictation().set_shell(
      {std::move(shell.post), std::move(shell.show_main_window), std::move(shell.set_tray_state)});
  return {};
}

void finish_interrupted_dictations(Dispatcher& dispatcher, Scheduler& scheduler) {
  auto core_app = dispatcher.state().get<CoreApp>("CoreApp");
  auto journal = dispatcher.state().get<dictation_journal::Journal>("journal");
  if (!core_app || !journal) return;
  // The journal is listed here, at the call, and the work is spawned on the scheduler with that
  // list. A take begun afterwards is not in it, so this should run before dictation is possible.
  // The host pointer keeps CoreApp alive until the work is done.
  interruption::spawn_finish_interrupted(std::shared_ptr<actions::DictationHost>(core_app, &core_app->dictation()),
                                         scheduler, journal->list_interrupted());
}

// The application is looked up now and held weakly, so CoreApp has to be stored before this is
// called; made earlier, the note would never find it. When run, it does nothing unless a take is
// being recorded.
std::function<void()> quit_during_dictation_note(Dispatcher& dispatcher) {
  return [weak = std::weak_ptr<CoreApp>(dispatcher.state().get<CoreApp>("CoreApp"))] {
    auto app = weak.lock();
    if (app && app->is_recording()) interruption::note_quit_during_dictation(app->dictation());
  };
}

Status write_clipboard_text(Dispatcher& dispatcher, std::string_view text) {
  // Goes through the dictation host, so the core has one route to the clipboard. Without CoreApp
  // the caller gets an error and the clipboard is untouched.
  auto core_app = dispatcher.state().get<CoreApp>("CoreApp");
  if (!core_app) return fail("the dictation flow is not running");
  return core_app->dictation().write_clipboard_text(text);
}

void cancel_current_operation(Dispatcher& dispatcher) {
  // With no dictation flow set up there is nothing to cancel, and that is not treated as an error.
  if (auto core_app = dispatcher.state().get<CoreApp>("CoreApp")) core_app->cancel_current_operation();
}

// False while no shortcuts are set up.
bool shortcuts_blocked(Dispatcher& dispatcher) {
  auto shortcuts = dispatcher.state().get<Shortcuts>("Shortcuts");
  if (!shortcuts) return false;
  auto status = shortcuts->secure->status_snapshot();
  if (status.recorder_blocked) return true;
  // Secret focus alone does not count. If it is sustained and one binding is degraded or uncovered
  // the answer is true; if it is sustained and both lists are empty, every binding still works and
  // the answer is false; if it is not sustained, the lists are not looked at.
  return status.sustained && (!status.degraded_bindings.empty() || !status.uncovered_bindings.empty());
}

std::vector<std::string> commands_with_body(const Dispatcher& dispatcher) {
  std::vector<std::string> names;
  // Names come out in the order of the command table, and a body registered under a name outside
  // that table is not listed.
  for (const auto& row : ipc::command_rows())
    if (dispatcher.has_body(row.name)) names.emplace_back(row.name);
  return names;
}

// The order follows the lookups: models before transcription, recording before transcription so
// the live preview can be joined, both before the shortcuts and engine commands, and the media
// queue after transcription. The first failure ends the start. Listening for keys, the secure
// input monitor and the folder scanner are not started here; each has its own function.
Status start_core_commands(Dispatcher& dispatcher, EventSink& events, AppContext& context) {
  commands::add_record_types();
  if (auto st = start_model_commands(dispatcher, events); !st) return st;
  // Passing false leaves the sound server closed until something asks for it, so commands that
  // need no sound also work where no server is running. The accessor is not kept, since later
  // steps use the stored AudioCore.
  if (auto access = start_audio_commands(dispatcher, events, context, false); !access) return fail(access.error());
  if (auto st = start_transcription_manager(dispatcher, events, context); !st) return st;
  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto st = ensure_private_dir(*data_dir); !st) return st;
  // History lives in the same directory as the journal, which has just been resolved and made sure
  // of.
  if (auto st = start_history_commands(dispatcher, events, *data_dir); !st) return st;
  if (auto st = start_other_commands(dispatcher, events, context); !st) return st;
  return start_media_queue(dispatcher, events, context);
}

}  // namespace vorsaline::app
