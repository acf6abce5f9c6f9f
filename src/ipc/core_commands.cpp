/*
 * Builds the services behind the command bodies and registers those bodies with the dispatcher,
 * stopping at the first failure and returning its error. The model manager comes first because the
 * transcription manager and both of their command groups share it. Sound is lazy: the lambdas
 * given to the audio and transcription services share one bundle, which connects to the sound
 * server and creates the recording manager when first asked. The event sink is held by reference
 * or pointer in several of these objects, so it has to outlive them.
 */
#include "src/ipc/core_commands.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/global_hotkeys.h"
#include "platform/key_listener.h"
#include "platform/lid_state.h"
#include "platform/linux/pulse_audio_host.h"
#include "src/commands/audio.h"
#include "src/commands/history.h"
#include "src/commands/llm.h"
#include "src/commands/models.h"
#include "src/commands/replacements.h"
#include "src/commands/transcription.h"
#include "src/file_util.h"
#include "src/logging.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/devices.h"
#include "src/settings/settings_store.h"
#include "src/settings/portable.h"
#include "src/shortcut/commands.h"
#include "src/shortcut/store_host.h"

namespace vorsaline::ipc {

namespace {

// Resources sit in "resources/" beside the executable's folder (the build tree and the installed
// layout alike).
Result<std::filesystem::path> resolve_resource(const std::string& relative) {
  // For an executable at /opt/app/bin/x, the relative path is tried under /opt/app/bin and then
  // under /opt/app, and the first existing match wins. An error from the existence test goes into
  // ec and counts as not found, so the search goes on instead of throwing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the executable's folder is unknown: " + ec.message());
  for (const auto& base : {exe.parent_path(), exe.parent_path().parent_path()}) {
    auto p = base / relative;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return fail("no resource " + relative + " beside " + exe.parent_path().string());
}

// The manager's view of the neighbours that run in this process so far: the overlay's level
// event goes to the page; the dictation journal, live preview and coordinator are not part of
// this process yet, so their calls do nothing.
class CoreRecordingHooks final : public managers::RecordingHooks {
 public:
  explicit CoreRecordingHooks(EventSink& events) : events_(events) {}
  Result<std::filesystem::path> resolve_resource_path(const std::string& relative) override {
    return resolve_resource(relative);
  }
  Result<bool> lid_closed() override { return platform::lid_closed(); }
  void emit_mic_level(std::vector<float> levels) override {
    const auto now = std::chrono::steady_clock::now();
    {
      // Limits the event to about 30 a second. After a send at 0 ms, levels arriving at 20 ms are
      // discarded, not queued, and those at 40 ms go out. The lock covers just the time check, so
      // a slow sink does not hold it while the event is sent.
      std::lock_guard lock(mutex_);
      if (now - last_emit_ < std::chrono::milliseconds(33)) return;
      last_emit_ = now;
    }
    events_.emit_to("recording_overlay", "mic-level", Json(levels));
  }
  void notify_silence(std::uint64_t) override {}
  void feed_live_stream(std::span<const float>) override {}
  void journal_append(std::span<const float>) override {}
  void journal_finish_current() override {}
  std::optional<std::uint64_t> journal_take_current() override { return std::nullopt; }
  void keep_cancelled_take(std::vector<float>, std::optional<std::uint64_t>) override {}

 private:
  EventSink& events_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_emit_{};
};

// The sound server connection and the recording manager, made on first use and kept.
struct AudioCore {
  // Guards host and manager. The public getters take it and host_locked expects it to be held
  // already; calling get_host from get_manager would lock the same non-recursive mutex twice.
  std::mutex mutex;
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<managers::AudioRecordingManager> manager;
  std::shared_ptr<CoreRecordingHooks> hooks;

  Result<std::shared_ptr<platform::AudioHost>> get_host() {
    std::lock_guard lock(mutex);
    return host_locked();
  }
  Result<std::shared_ptr<managers::AudioRecordingManager>> get_manager() {
    std::lock_guard lock(mutex);
    // Only a success is stored. After a failed connection or creation the pointer stays empty, and
    // the next call tries again. If the host connected but the manager failed, that retry reuses
    // the host.
    if (manager) return manager;
    auto h = host_locked();
    if (!h) return fail(h.error());
    auto m = managers::AudioRecordingManager::create(*h, hooks, managers::SettingsAccess::process());
    if (!m) return fail("Failed to initialize recording manager: " + m.error());
    manager = *m;
    return manager;
  }

 private:
  Result<std::shared_ptr<platform::AudioHost>> host_locked() {
    if (host) return host;
    auto h = platform::PulseAudioHost::connect("Vorsaline");
    if (!h) return fail(h.error());
    host = std::move(*h);
    return host;
  }
};

// The shortcut backends with the host they dispatch to; the backends go first.
struct Shortcuts {
  // Members are built in declaration order and destroyed in reverse, so host exists before app
  // receives it and is still there while app is torn down. Swapping the two declarations would
  // break both.
  explicit Shortcuts(EventSink& events)
      : host(settings::process_settings()),
        app(host, events, settings::process_settings(), platform::x11_listener_factory(),
            platform::make_x11_global_hotkeys) {}
  shortcut::StoreShortcutHost host;
  shortcut::ShortcutApp app;
};

}  // namespace

// Bodies registered before a failure stay registered, as nothing is rolled back here.
Status start_core_commands(Dispatcher& dispatcher, EventSink& events) {
  auto models = models::ModelManager::create(models::default_model_manager_env(&events, false));
  if (!models) {
    log::error("keffa_app_lib::managers::model", "Failed to initialize model manager: {}", models.error());
    return fail(fmt::format("Failed to initialize model manager: {}", models.error()));
  }
  std::shared_ptr<models::ModelManager> model_manager = *models;

  auto core = std::make_shared<AudioCore>();
  // Set before any lambda below can reach get_manager, which passes the hooks on to the new
  // manager.
  core->hooks = std::make_shared<CoreRecordingHooks>(events);

  managers::init_transcribe_backends();
  managers::apply_ort_accelerator(settings::get_settings());
  auto transcription_env = managers::default_transcription_env(&events);
  // Answers false until a recording manager exists and does not create one, so asking whether a
  // recording runs never opens the sound server.
  transcription_env.is_recording = [core] {
    std::lock_guard lock(core->mutex);
    return core->manager && core->manager->is_recording();
  };
  auto transcription = managers::TranscriptionManager::create(std::move(transcription_env), model_manager);
  if (auto st = commands::register_model_commands(dispatcher, model_manager, transcription); !st) return st;
  if (auto st = commands::register_transcription_commands(dispatcher, transcription); !st) return st;
  auto services = std::make_shared<commands::AudioCommandServices>();
  // Each lambda holds its own reference to core, which keeps the bundle alive after this function
  // returns and makes all of them see the same host and manager.
  services->host = [core] { return core->get_host(); };
  services->manager = [core] { return core->get_manager(); };
  services->settings = managers::SettingsAccess::process();
  services->resolve_resource = resolve_resource;
  services->app_data_dir = [] { return portable::app_data_dir(); };
  if (auto st = commands::register_audio_commands(dispatcher, services); !st) return st;

  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  // The folder has to be in place before the history commands receive it as their storage
  // location.
  if (auto st = ensure_private_dir(*data_dir); !st) return st;
  if (auto st = commands::register_history_commands(dispatcher, events, *data_dir); !st)
    return fail(fmt::format("Failed to initialize history manager: {}", st.error()));

  if (auto st = commands::register_replacements_commands(dispatcher); !st) return st;
  if (auto st = commands::register_llm_commands(dispatcher); !st) return st;

  auto shortcuts = std::make_shared<Shortcuts>(events);
  // Dispatcher::run rejects a command while a state listed for it is not managed, so states have
  // to be handed over during start-up.
  dispatcher.state().manage("Shortcuts", shortcuts);
  // The commands keep the whole bundle alive, host included.
  return shortcut::register_shortcut_commands(dispatcher,
                                              std::shared_ptr<shortcut::ShortcutApp>(shortcuts, &shortcuts->app));
}

}  // namespace vorsaline::ipc
