/*
 * Keeps one speech model in memory and turns audio samples into text, with that local engine or
 * through a cloud API. A run takes the engine out of a shared slot, works on it without holding a
 * lock and hands it back; a generation counter tells it whether a load or unload has replaced the
 * model meanwhile. Loads exclude each other through a loading flag that a LoadingGuard clears when
 * it goes. Text from either path passes through the same clean-up, which falls back to the raw
 * text on an exception. A watcher thread unloads the model once it has been idle too long.
 */
#include "src/managers/transcription.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/frontmost_app.h"
#include "src/audio_toolkit/text/cleanup.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/cloud_transcription.h"
#include "src/engine_switch.h"
#include "src/managers/transcription/devices.h"
#include "src/managers/transcription/engine_runs.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/log_target.h"
#include "src/qos.h"
#include "src/settings/settings_store.h"

namespace vorsaline::managers {
namespace {

// Idleness is checked only at this pace, so an unload can come about one tick after its limit has
// passed.
constexpr auto kWatcherTick = std::chrono::seconds(10);
// How long a run waits for an engine that another run holds before it gives up.
constexpr auto kEngineReturnWait = std::chrono::seconds(120);
// Compared with the WAV size plus the estimated size of any speaker samples, before anything is
// sent.
constexpr std::uint64_t kApiLimitBytes = 25'165'824;  // 24 MiB
constexpr olvane::onnx::moonshine::model::MoonshineVariant kMoonshineVariant = 7;  // the variant the service builds

// Rethrows the exception to learn its type; one that does not derive from std::exception has no
// text and becomes "unknown panic". The pointer must not be null, which holds for callers that
// pass std::current_exception() from inside a handler.
std::string panic_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown panic";
}

// Both never and immediately give no limit: the first must not unload on idleness, and the second
// is served by maybe_unload_immediately after a run.
std::optional<std::uint64_t> idle_limit_seconds(settings::ModelUnloadTimeout timeout) {
  using T = settings::ModelUnloadTimeout;
  switch (timeout) {
    case T::min2: return 120;
    case T::min5: return 300;
    case T::min10: return 600;
    case T::min15: return 900;
    case T::hour1: return 3600;
    case T::sec15: return 15;
    case T::never:
    case T::immediately: break;
  }
  return std::nullopt;
}

double seconds_since(const Clock& clock, Clock::Monotonic start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

// Cuts off fractions, so 1.9 ms is logged as 1.
long long millis_since(const Clock& clock, Clock::Monotonic start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// The family inside a native file is known only once the file has loaded, so a failed Stenari load
// is reported as whisper.
std::string family_load_message(models::EngineType type, std::string_view id, std::string_view error) {
  using E = models::EngineType;
  std::string_view family = "whisper";
  switch (type) {
    case E::Stenari: family = "whisper"; break;
    case E::Parakeet: family = "parakeet"; break;
    case E::Moonshine: family = "moonshine"; break;
    case E::MoonshineStreaming: family = "moonshine streaming"; break;
    case E::SenseVoice: family = "SenseVoice"; break;
    case E::GigaAM: family = "gigaam"; break;
    case E::Canary: family = "canary"; break;
    case E::Cohere: family = "cohere"; break;
  }
  return fmt::format("Failed to load {} model {}: {}", family, id, error);
}

// Where a native model is loaded: the device the index names, else the accelerator settings'.
struct NativePlacement {
  std::optional<stenari::DeviceInfo> device;
  bool cpu = false;
};

// An explicit index wins over the settings, and an unknown one is an error rather than a fall back
// to another device. Without an index, a stored GPU is looked up only when the accelerator is set
// to gpu. If neither a device nor cpu comes out, the engine picks its backend itself.
Result<NativePlacement> native_placement(const settings::AppSettings& settings, std::optional<int> device_index) {
  NativePlacement out;
  if (device_index) {
    auto chosen = device_by_index(*device_index, stenari::devices());
    if (!chosen) return fail(chosen.error());
    out.device = std::move(*chosen);
  } else if (settings.transcribe_accelerator == settings::TranscribeAcceleratorSetting::gpu &&
             settings.transcribe_gpu_device) {
    out.device =
        resolve_transcribe_gpu_device(settings.transcribe_accelerator, settings.transcribe_gpu_device, stenari::devices());
  }
  // An explicit index overrides the cpu setting, so a device and cpu are never both requested.
  out.cpu = !device_index && settings.transcribe_accelerator == settings::TranscribeAcceleratorSetting::cpu && !out.device;
  return out;
}

// Metal sessions run on one thread; the others let the engine choose.
int session_threads(const std::string& backend) { return is_metal_backend(backend) ? 1 : 0; }

spoken_syntax::CleanupOptions cleanup_options(const settings::AppSettings& s) {
  spoken_syntax::CleanupOptions o;
  o.custom_words = s.custom_words;
  o.word_correction_threshold = s.word_correction_threshold;
  o.filler_word_removal_enabled = s.filler_word_removal_enabled;
  o.custom_filler_words = s.custom_filler_words;
  o.technical_words_enabled = s.technical_words_enabled;
  for (const auto& r : s.word_replacements) o.word_replacements.push_back({r.from, r.to});
  return o;
}

// The words "alpha" and "beta" become "alpha, beta". An empty list gives an empty string, which
// transcribe_api takes as no prompt.
std::string joined_custom_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

}  // namespace

// Absent values are written as null instead of being left out, so a listener finds the same four
// keys in each event.
OrderedJson to_json(const ModelStateEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["event_type"] = e.event_type;
  j["model_id"] = e.model_id ? OrderedJson(*e.model_id) : OrderedJson(nullptr);
  j["model_name"] = e.model_name ? OrderedJson(*e.model_name) : OrderedJson(nullptr);
  j["error"] = e.error ? OrderedJson(*e.error) : OrderedJson(nullptr);
  return j;
}

// The scheduler, event sink and thread priority are kept as plain pointers, so they must outlive
// whatever uses the returned environment.
TranscriptionEnv default_transcription_env(ipc::EventSink* events, std::shared_ptr<platform::FrontmostApp> front,
                                           platform::ThreadPriority* thread_priority, Scheduler& scheduler) {
  TranscriptionEnv env;
  env.scheduler = &scheduler;
  env.get_settings = [] { return settings::get_settings(); };
  env.events = events;
  env.thread_priority = thread_priority;
  // The lambda holds its own share of front, which may be null; then, as when no process is
  // frontmost, there is no bundle id.
  env.frontmost_bundle_id = [front]() -> std::optional<std::string> {
    if (!front) return std::nullopt;
    auto process = front->frontmost_process();
    if (!process) return std::nullopt;
    return process->bundle_id;
  };
  return env;
}

// Held through a shared_ptr by the manager and by each live guard, so a guard can still clear the
// flag after the manager is gone. The mutex protects loading, and cv wakes those who wait for a
// load to end.
struct LoadingGuard::Flag {
  std::mutex mutex;
  std::condition_variable cv;
  bool loading = false;
};

// The source is left without a flag, so its destructor does nothing and only the last holder ends
// the load.
LoadingGuard::LoadingGuard(LoadingGuard&& other) noexcept : flag_(std::move(other.flag_)) {}

LoadingGuard::~LoadingGuard() {
  if (!flag_) return;
  {
    std::lock_guard lock(flag_->mutex);
    flag_->loading = false;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into a lock
  // still held here.
  flag_->cv.notify_all();
}

// A missing settings reader, clock or live stream handle is replaced by a default, so the other
// methods use them without a null check. The remaining optional parts of the environment are
// tested where they are used.
TranscriptionManager::TranscriptionManager(TranscriptionEnv env, std::shared_ptr<models::ModelManager> model_manager)
    : env_(std::move(env)),
      model_manager_(std::move(model_manager)),
      loading_(std::make_shared<LoadingGuard::Flag>()),
      live_stream_(env_.live_stream ? env_.live_stream : std::make_shared<LiveStreamHandle>()) {
  if (!env_.get_settings) env_.get_settings = [] { return settings::get_settings(); };
  if (!env_.clock) env_.clock = &system_clock();
  // Idle time counts from construction. Left at zero, the model would seem to have been idle since
  // 1970.
  last_activity_.store(wall_ms(), std::memory_order_relaxed);
}

// The thread starts only after the manager is fully built. It gets a raw pointer because a shared
// one would keep the manager alive for as long as the watcher runs; in return the destructor has
// to join the thread before the members go.
std::shared_ptr<TranscriptionManager> TranscriptionManager::create(TranscriptionEnv env,
                                                                   std::shared_ptr<models::ModelManager> model_manager) {
  std::shared_ptr<TranscriptionManager> manager(new TranscriptionManager(std::move(env), std::move(model_manager)));
  std::lock_guard lock(manager->watcher_mutex_);
  manager->watcher_handle_ = std::thread([raw = manager.get()] { raw->idle_watcher(); });
  return manager;
}

// The live stream is stopped before its thread is joined, since the join waits for that thread to
// finish. The watcher follows in the same way: the shutdown flag is raised first and the clock
// woken second, so the watcher finds the flag set when it wakes.
TranscriptionManager::~TranscriptionManager() {
  stop_live_stream();
  {
    std::lock_guard lock(stream_thread_mutex_);
    if (stream_thread_.joinable()) stream_thread_.join();
  }
  shutdown_signal_.store(true, std::memory_order_relaxed);
  env_.clock->wake();
  std::lock_guard lock(watcher_mutex_);
  if (!watcher_handle_.joinable()) return;
  try {
    watcher_handle_.join();
    log::debug(kTranscriptionTarget, "Idle watcher thread joined successfully");
  } catch (const std::exception& e) {
    log::warn(kTranscriptionTarget, "Failed to join idle watcher thread: {}", e.what());
  }
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t TranscriptionManager::wall_ms() const {
  const auto since = env_.clock->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void TranscriptionManager::touch() { last_activity_.store(wall_ms(), std::memory_order_relaxed); }

// Needs slot_mutex_ held by the caller. An engine that a run has taken out still counts as loaded,
// although the slot is empty at that moment.
bool TranscriptionManager::loaded_locked() const { return engine_.has_value() || current_out_; }

std::optional<std::string> TranscriptionManager::get_current_model() const {
  std::lock_guard lock(slot_mutex_);
  return current_model_id_;
}

bool TranscriptionManager::is_model_loaded() const {
  std::lock_guard lock(slot_mutex_);
  return loaded_locked();
}

bool TranscriptionManager::is_loading() const {
  std::lock_guard lock(loading_->mutex);
  return loading_->loading;
}

// The ordered object goes through text to become the plain Json type that the sink takes. Without
// a sink nothing happens.
void TranscriptionManager::emit_model_state(const ModelStateEvent& event) const {
  if (env_.events) env_.events->emit("model-state-changed", Json::parse(to_json(event).dump()));
}

void TranscriptionManager::idle_watcher() {
  log::debug(kTranscriptionTarget, "Idle watcher thread started");
  // An exception that left the thread function would end the whole program, so it is logged and
  // only the watcher stops.
  try {
    for (;;) {
      env_.clock->sleep_unless(kWatcherTick, shutdown_signal_);
      if (shutdown_signal_.load(std::memory_order_relaxed)) break;
      const auto settings = env_.get_settings();
      if (settings.model_unload_timeout == settings::ModelUnloadTimeout::immediately) continue;
      // Recording counts as activity, so a long take does not lose its model and the full idle
      // period starts again afterwards.
      if (env_.is_recording && env_.is_recording()) {
        touch();
        continue;
      }
      const auto limit = idle_limit_seconds(settings.model_unload_timeout);
      if (!limit) continue;
      // These are wall-clock times, which can step backwards. With last at 5000 and now at 4000
      // the result is 0, where a plain unsigned subtraction would give an enormous idle time and
      // unload at once.
      const std::uint64_t now = wall_ms(), last = last_activity_.load(std::memory_order_relaxed);
      const std::uint64_t elapsed = now > last ? now - last : 0;
      if (elapsed <= *limit * 1000) continue;
      if (!is_model_loaded()) continue;
      log::info(kTranscriptionTarget, "Model idle for {}s (limit: {}s), unloading", elapsed / 1000, *limit);
      const auto started = env_.clock->now();
      (void)unload_model();
      log::info(kTranscriptionTarget, "Model unloaded due to inactivity (took {}ms)", millis_since(*env_.clock, started));
    }
  } catch (const std::exception& e) {
    log::error(kTranscriptionTarget, "Idle watcher thread stopped: {}", e.what());
    return;
  }
  log::debug(kTranscriptionTarget, "Idle watcher thread shutting down gracefully");
}

// Holds state_mutex_ from the change to its event, so listeners get "unloaded" in order with the
// other events sent under that mutex. The lock order is state_mutex_ before slot_mutex_. An engine
// that a run holds is not destroyed here: the new generation makes the run drop it on return.
// Calling this with nothing loaded still raises the generation and sends the event.
Status TranscriptionManager::unload_model() {
  const auto started = env_.clock->now();
  log::debug(kTranscriptionTarget, "Starting to unload model");
  {
    std::lock_guard state(state_mutex_);
    // Takes the engine out of the slot so that it is destroyed after slot_mutex_ is released;
    // freeing a model under that lock would hold up everyone who only asks what is loaded.
    std::optional<LoadedEngine> dropped;
    {
      std::lock_guard lock(slot_mutex_);
      if (engine_) dropped.emplace(std::move(*engine_));
      engine_.reset();
      current_model_id_.reset();
      ++generation_;  // an engine a run holds now is stale and goes when it comes back
      current_out_ = false;
    }
    // A run waiting in take_engine now sees that no engine is coming back and stops waiting.
    engine_returned_.notify_all();
    dropped.reset();
    emit_model_state({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  }
  log::debug(kTranscriptionTarget, "Model unloaded manually (took {}ms)", millis_since(*env_.clock, started));
  return {};
}

// Does nothing under any other timeout setting; those are left to the idle watcher. The context
// only appears in the log.
void TranscriptionManager::maybe_unload_immediately(std::string_view context) {
  if (env_.get_settings().model_unload_timeout != settings::ModelUnloadTimeout::immediately) return;
  if (!is_model_loaded()) return;
  log::info(kTranscriptionTarget, "Immediately unloading model after {}", context);
  (void)unload_model();
}

// Testing and setting the flag under one lock lets a single caller win. This form fails at once if
// a load is running, while the other waits for it up to the given time.
Result<LoadingGuard> TranscriptionManager::begin_loading() {
  std::lock_guard lock(loading_->mutex);
  if (loading_->loading) return fail("Model load already in progress");
  loading_->loading = true;
  // The temporary guard is destroyed while the mutex is still held. That works only because it has
  // been moved from and no longer touches the flag; otherwise its destructor would lock the same
  // mutex again.
  return LoadingGuard(loading_);
}

Result<LoadingGuard> TranscriptionManager::begin_loading(std::chrono::milliseconds wait) {
  std::unique_lock lock(loading_->mutex);
  // The predicate is tested under the lock, so the flag is known to be clear when it is set on the
  // next line.
  if (!loading_->cv.wait_for(lock, wait, [&] { return !loading_->loading; })) return fail("Model load already in progress");
  loading_->loading = true;
  return LoadingGuard(loading_);
}

// Makes the next initiate_model_load go ahead even though a model is loaded. It starts nothing by
// itself.
void TranscriptionManager::set_reload_pending() { reload_pending_.store(true, std::memory_order_release); }

// Sends the failure event and returns the same text, so the listener and the caller are told the
// same thing. The caller must not hold state_mutex_.
Status TranscriptionManager::fail_load(const std::string& model_id, const std::optional<std::string>& model_name,
                                       const std::string& message) {
  {
    std::lock_guard state(state_mutex_);
    emit_model_state({"loading_failed", model_id, model_name, message});
  }
  return fail(message);
}

// The unnamed guard serves as proof that the caller holds the loading flag, so two loads cannot
// overlap. The order is: check the model, empty the slot, wait for engines still out, build,
// install. A failed build therefore leaves no model loaded, because the old one is already gone by
// then.
Status TranscriptionManager::load_model(const LoadingGuard&, std::string_view model_id, std::optional<int> device_index) {
  const auto settings = env_.get_settings();
  apply_ort_accelerator(settings);
  const auto started = env_.clock->now();
  const std::string id(model_id);
  log::debug(kTranscriptionTarget, "Starting to load model: {}", id);
  {
    std::lock_guard state(state_mutex_);
    emit_model_state({"loading_started", id, std::nullopt, std::nullopt});
  }
  // These checks come before the slot is touched, so a failure here leaves the previous engine in
  // place.
  const auto info = model_manager_->get_model_info(id);
  if (!info) return fail_load(id, std::nullopt, models::model_not_found_error(id));
  if (!info->is_downloaded) return fail_load(id, info->name, "Model not downloaded");
  const auto path = model_manager_->get_model_path(id);
  if (!path) return fail_load(id, info->name, path.error());

  // The previous engine goes first, and the new one is built only once every engine that runs
  // took out has come back and gone, so two models never share the memory.
  {
    std::unique_lock lock(slot_mutex_);
    std::optional<LoadedEngine> dropped;
    if (engine_) dropped.emplace(std::move(*engine_));
    engine_.reset();
    current_model_id_.reset();
    // Makes engines that are out now stale, so return_engine drops them instead of putting the old
    // model back in the slot.
    ++generation_;
    current_out_ = false;
    // Unlocked to wake waiting runs and to free the old model without blocking the slot, then
    // locked again for the wait.
    lock.unlock();
    engine_returned_.notify_all();
    dropped.reset();
    lock.lock();
    // This wait has no time limit: the load goes on only when the last run has handed back or
    // dropped its engine.
    engine_returned_.wait(lock, [&] { return engines_out_ == 0; });
  }

  auto built = build_engine(settings, *info, *path, device_index);
  if (!built) return fail_load(id, info->name, built.error());
  {
    std::lock_guard state(state_mutex_);
    {
      std::lock_guard lock(slot_mutex_);
      engine_.reset();
      engine_.emplace(std::move(*built));
      current_model_id_ = id;
    }
    // Restarts the idle count, so the time spent loading is not held against the new model.
    touch();
    emit_model_state({"loading_completed", id, info->name, std::nullopt});
  }
  log::debug(kTranscriptionTarget, "Successfully loaded transcription model: {} (took {}ms)", id, millis_since(*env_.clock, started));
  return {};
}

// Builds the engine without touching the slot, so the caller decides when it becomes visible. Only
// the Stenari case uses the settings and the device index, and it also passes the capabilities
// read from the file to the model manager. The other cases load from the path alone.
Result<LoadedEngine> TranscriptionManager::build_engine(const settings::AppSettings& settings,
                                                        const models::ModelInfo& info, const std::filesystem::path& path,
                                                        std::optional<int> device_index) {
  const std::string& id = info.id;
  switch (info.engine_type) {
    case models::EngineType::Stenari: {
      auto placement = native_placement(settings, device_index);
      if (!placement) return fail(placement.error());
      const auto& device = placement->device;
      const bool cpu = placement->cpu;
      auto model = stenari::Model::load(path.string(), cpu ? stenari::Backend::cpu : stenari::Backend::automatic,
                                        device ? device->handle : nullptr);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().display()));
      // The backend the model was really bound to, which can differ from an automatic request; the
      // thread count depends on it.
      const std::string backend = model->backend();
      const int threads = session_threads(backend);
      // The family the file holds (parakeet, whisper, ...), as the engine read it.
      const std::string family = model->architecture();
      auto session = model->create_session(threads);
      if (!session)
        return fail(fmt::format("Failed to create session for {} model {}: {}", family, id, session.error().display()));
      const auto caps = model->capabilities();
      // What the loaded file reports about itself is passed on to the model manager for this id.
      model_manager_->update_model_capabilities(id, caps.streaming, caps.translate, caps.lang_detect, caps.languages);
      const auto bound = model->device_info();
      log::info(kTranscriptionTarget,
                "Loaded {} model '{}' (requested {}, requested device '{}', bound backend '{}', bound device '{}', "
                "supports_streaming={}, supports_translate={}, supports_language_detect={}, engine_cpu_threads={})",
                family, id, cpu ? "Cpu" : "Auto", device ? device_label(*device) : std::string("automatic"), backend,
                bound ? device_label(*bound) : std::string("unknown"), caps.streaming, caps.translate, caps.lang_detect,
                threads == 0 ? std::string("default") : std::to_string(threads));
      return LoadedEngine(StenariEngine{std::move(*model), std::move(*session)});
    }
    case models::EngineType::Parakeet: {
      auto model = olvane::onnx::parakeet::load(path);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::Moonshine: {
      auto model = olvane::onnx::moonshine::model::load(path, kMoonshineVariant);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::MoonshineStreaming: {
      auto model = olvane::onnx::moonshine::streaming::load(path, olvane::onnx::session::Quantization::none, 0);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::SenseVoice: {
      auto model = olvane::onnx::sense_voice::load(path);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::GigaAM: {
      auto model = olvane::onnx::gigaam::load(path);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::Canary: {
      auto model = olvane::onnx::canary::load(path);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
    case models::EngineType::Cohere: {
      auto model = olvane::onnx::cohere::load(path);
      if (!model) return fail(family_load_message(info.engine_type, id, model.error().message()));
      return LoadedEngine(std::move(*model));
    }
  }
  // Reached for an engine type that matches none of the cases, so it ends as an ordinary load
  // failure.
  return fail(family_load_message(
      info.engine_type, id, fmt::format("this build has no {} engine", models::engine_type_name(info.engine_type))));
}

// Returns without waiting for the load. The checks and the setting of the flag happen under one
// lock, so two calls at the same moment start one load. is_model_loaded takes slot_mutex_ while
// the loading mutex is held, the same order as in take_engine; reversing it in either place could
// deadlock.
void TranscriptionManager::initiate_model_load() {
  std::unique_lock lock(loading_->mutex);
  if (loading_->loading) return;
  const bool reload = reload_pending_.load(std::memory_order_acquire);
  if (!reload && is_model_loaded()) return;
  loading_->loading = true;
  LoadingGuard guard(loading_);
  // Released before spawn because a guard that goes locks this mutex. A scheduler that dropped the
  // task at once would otherwise block here.
  lock.unlock();
  // The task owns the flag: a scheduler that refuses the task drops it, and the flag is let go.
  env_.scheduler->spawn([self = shared_from_this(), guard = std::make_shared<LoadingGuard>(std::move(guard)), reload] {
    self->background_load(std::move(*guard), reload);
  });
}

// The load runs at raised priority. The inner scope ends the loading flag before the priority is
// restored, so waiting runs can go on first.
void TranscriptionManager::background_load(LoadingGuard loading, bool reload) {
  qos::QosGuard priority = qos::raise_to_user_initiated(env_.thread_priority);
  {
    LoadingGuard held = std::move(loading);
    // Cleared before the settings are read: a reload asked for during this load sets the flag
    // again and stays pending for the next call.
    if (reload) reload_pending_.store(false, std::memory_order_seq_cst);
    // Nobody waits for a result, so errors and exceptions end in the log. The guard is released in
    // either case.
    try {
      const auto settings = effective_settings();
      if (auto st = load_model(held, settings.selected_model); !st) {
        log::error(kTranscriptionTarget, "Failed to load model: {}", st.error());
      }
    } catch (...) {
      log::error(kTranscriptionTarget, "Failed to load model: {}", panic_message(std::current_exception()));
    }
  }
  qos::restore(priority, env_.thread_priority);
}

// Moves the engine out to one run at a time. It first waits for a running load, without a time
// limit, and then looks in the slot. If another run holds the engine, it either fails or waits
// until the deadline, as when_held says. Each checked-out engine must go back through
// return_engine or be counted off engines_out_, or the next load waits forever.
Result<CheckedOutEngine> TranscriptionManager::take_engine(WhenHeld when_held) {
  const auto deadline = std::chrono::steady_clock::now() + kEngineReturnWait;
  bool waited_for_return = false;
  for (;;) {
    std::unique_lock loading(loading_->mutex);
    loading_->cv.wait(loading, [&] { return !loading_->loading; });
    // The slot is locked before the loading lock is released, so a load that begins in between
    // cannot empty the slot before this run has looked at it.
    std::unique_lock slot(slot_mutex_);
    loading.unlock();
    if (engine_) {
      CheckedOutEngine out{std::move(*engine_), generation_, current_model_id_.value_or("")};
      engine_.reset();
      // current_out_ says that the slot's present model is with a run, while engines_out_ counts
      // each engine that is out, stale ones included. A load resets the first and waits for the
      // second.
      current_out_ = true;
      ++engines_out_;
      return out;
    }
    // The slot is empty and no run will refill it. After a wait this means the model was unloaded
    // or failed meanwhile, hence the other message.
    if (!current_out_) {
      if (waited_for_return) return fail("Model failed to load after auto-load attempt. Please check your model settings.");
      return fail("Model is not loaded for transcription.");
    }
    if (when_held == WhenHeld::fail) return fail("Model is not loaded for transcription.");
    // Another run (a kept cancelled take, a re-transcription) holds the engine: wait for it
    // rather than fail this take.
    waited_for_return = true;
    // Wakes when the engine is back or when it is known not to come back, then starts again from
    // the top. The slot lock ends with the iteration, so the loading lock is again taken first.
    if (!engine_returned_.wait_until(slot, deadline, [&] { return engine_.has_value() || !current_out_; }))
      return fail("Model failed to load after auto-load attempt. Please check your model settings.");
  }
}

// Puts the engine back only if no load or unload has happened since it was taken. An engine taken
// at generation 3 finds 4 after an unload, so it is dropped instead of reviving a model that was
// let go.
void TranscriptionManager::return_engine(CheckedOutEngine checked_out) {
  std::optional<LoadedEngine> stale;
  {
    std::lock_guard lock(slot_mutex_);
    if (checked_out.generation == generation_ && current_out_) {
      engine_.reset();
      engine_.emplace(std::move(checked_out.engine));
      current_out_ = false;
      --engines_out_;
    } else {
      stale.emplace(std::move(checked_out.engine));
    }
  }
  if (stale) {
    log::info(kTranscriptionTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')",
              checked_out.model_id);
    // Destroyed before the count goes down. A load waits for that count to reach zero, and
    // lowering it earlier would let the new model be built while this one still fills memory.
    stale.reset();
    std::lock_guard lock(slot_mutex_);
    --engines_out_;
  }
  engine_returned_.notify_all();
}

// The engine switch, where there is one, may alter the stored settings for this use. Loads and
// runs go through here, so both see the same choice.
settings::AppSettings TranscriptionManager::effective_settings() const {
  settings::AppSettings stored = env_.get_settings();
  return env_.engine_switch ? env_.engine_switch->effective_settings(std::move(stored)) : stored;
}

std::string TranscriptionManager::language_intent(const settings::AppSettings& settings) const {
  return resolve_language_intent(settings, env_.language_override,
                                 env_.keyboard_language ? env_.keyboard_language->get() : std::nullopt);
}

// Prefers the model in memory to the selected one, since the two differ while a new selection has
// not been loaded yet.
std::string TranscriptionManager::current_language_intent(const settings::AppSettings& settings) const {
  const std::string id = get_current_model().value_or(settings.selected_model);
  return model_language_intent(language_intent(settings), *model_manager_, id);
}

// The roster is new for each call, so no speaker is carried over from one recording to the next.
Result<TakeTranscript> TranscriptionManager::transcribe(std::vector<float> samples) {
  auto transcript = transcribe_detailed(std::move(samples), {});
  if (!transcript) return transcript;
  SpeakerRoster roster;
  label_speakers(roster, transcript->segments, {});
  return transcript;
}

// Counts as activity before anything else. Empty audio is a success with an empty transcript, and
// neither the engine nor the API is asked.
Result<TakeTranscript> TranscriptionManager::transcribe_detailed(std::vector<float> samples,
                                                                 const std::vector<KnownSpeaker>& known_speakers) {
  touch();
  const auto started = env_.clock->now();
  log::debug(kTranscriptionTarget, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    log::debug(kTranscriptionTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return TakeTranscript{};
  }
  const auto settings = effective_settings();
  if (settings.transcription_mode == settings::TranscriptionMode::api)
    return transcribe_api(settings, std::move(samples), known_speakers, started);
  return transcribe_local(std::move(samples), started);
}

// Builds and checks the whole request before sending, so a missing provider, key or model name
// fails without network traffic. The engine slot is not involved, and a run through an API needs
// no loaded model.
Result<TakeTranscript> TranscriptionManager::transcribe_api(const settings::AppSettings& settings,
                                                            std::vector<float> samples,
                                                            const std::vector<KnownSpeaker>& known_speakers,
                                                            Clock::Monotonic started) {
  const settings::TranscriptionProvider* provider = nullptr;
  for (const auto& p : settings.transcription_providers)
    if (p.id == settings.transcription_provider_id) {
      provider = &p;
      break;
    }
  if (!provider) return fail("No transcription API is chosen. Pick one under Models.");

  cloud_transcription::CloudRequest request;
  request.base_url = provider->base_url;
  // A key made only of spaces counts as missing. Providers that require no key are then called
  // without one.
  const auto key = trim_unicode_space(settings.transcription_api_keys.key(provider->id));
  if (!key.empty()) request.api_key = std::string(key);
  else if (provider->requires_api_key) return fail(fmt::format("{} needs an API key. Add it under Models.", provider->label));

  // The user's model name comes first, trimmed, then the provider's default. A blank entry counts
  // as none.
  if (auto it = settings.transcription_models.find(provider->id);
      it != settings.transcription_models.end() && !is_unicode_blank(it->second))
    request.model = std::string(trim_unicode_space(it->second));
  else if (!provider->default_model.empty())
    request.model = provider->default_model;
  else
    return fail(fmt::format("{} needs a model name. Add it under Models.", provider->label));
  // Lowered for the searches below, so "Whisper-1" is recognised too; the request keeps the
  // spelling as given.
  const std::string model_lower = ascii_lower(request.model);
  if (settings.translate_to_english && model_lower.find("whisper") == std::string::npos)
    return fail("Translate to English needs a Whisper model on an API. Choose whisper-1, or turn translation off.");
  request.translate = settings.translate_to_english;

  const std::string language = language_intent(settings);
  // With "auto" the language stays unset, which leaves its detection to the service.
  if (language != "auto" && !language.empty()) request.language = language;
  const std::string words = joined_custom_words(settings.custom_words);
  if (!words.empty()) request.prompt = words;
  // Without a language these models get a sentence about mixed speech as their prompt. It replaces
  // the bare word list set above, so the words are added again behind it.
  if (!request.language && request.model.starts_with("gpt-")) {
    request.prompt = std::string(
        "The speaker may switch languages during the recording. Transcribe every part in the language it is spoken in.");
    if (!words.empty()) *request.prompt += " " + words;
  }

  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  request.audio = std::move(*wav);
  std::uint64_t total = request.audio.size();
  if (model_lower.find("diarize") != std::string::npos) {
    auto speakers = known_speaker_wavs(known_speakers);
    if (!speakers) return fail(speakers.error());
    for (auto& [name, bytes] : *speakers) {
      // Counts a sample at four thirds of its size, the growth of base64, plus 64 bytes: 300,000
      // bytes count as 400,064.
      total += bytes.size() * 4 / 3 + 64;
      request.known_speakers.push_back({std::move(name), std::move(bytes)});
    }
  }
  // The samples are taken as 16,000 per second, so 48,000 of them are 3 seconds.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  log::info(kTranscriptionTarget, "Transcribing {:.2f}s of audio through {} ({}), {} KB", duration, provider->label, request.model,
            request.audio.size() / 1024);
  if (total > kApiLimitBytes)
    return fail(fmt::format("The recording is {:.1f} MB; the API accepts {} MB. Transcribe it on this computer, or split it.",
                            static_cast<double>(total) / 1048576.0, 24));

  // The request runs on a thread of its own that is joined at once, so the captured locals stay
  // valid and this call blocks until the answer is there. An exception must not leave the thread
  // function, so it is turned into an empty answer, reported below as an unexpected stop.
  std::optional<Result<TakeTranscript>> answer;
  std::thread worker([&] {
    try {
      answer = cloud_transcription::transcribe(request);
    } catch (...) {
      answer.reset();
    }
  });
  worker.join();
  if (!answer) return fail("The transcription request thread stopped unexpectedly.");
  if (!*answer) return fail(answer->error());
  TakeTranscript transcript = std::move(**answer);
  log::info(kTranscriptionTarget, "Transcription through the API completed in {:.2f}s for {:.2f}s of audio",
            seconds_since(*env_.clock, started), duration);

  const auto front = env_.frontmost_bundle_id ? env_.frontmost_bundle_id() : std::nullopt;
  // No language is worked out from the API's answer here, so the clean-up is told that it is
  // unknown and gets no list of model languages.
  const auto evidence = text::LanguageSource::unknown();
  transcript.text = post_process_text_safely(transcript.text, settings, true, evidence, {}, front);
  // Segments are cleaned one by one from their own text; they are not cut out of the cleaned full
  // text.
  for (auto& seg : transcript.segments) seg.text = post_process_text_safely(seg.text, settings, true, evidence, {}, front);
  return transcript;
}

// Takes the engine, runs it without a lock, hands it back and only then cleans the text. The
// engine leaves this method in one of two ways: through return_engine after a run, even a failed
// one, or destroyed after an exception.
Result<TakeTranscript> TranscriptionManager::transcribe_local(std::vector<float> samples, Clock::Monotonic started) {
  auto taken = take_engine();
  if (!taken) return fail(taken.error());
  std::optional<CheckedOutEngine> checked_out(std::move(*taken));
  // Read after the wait for the engine, so a change made meanwhile still counts for this run.
  const auto settings = effective_settings();
  // The language rules must fit the engine actually taken, which need not be the selected model
  // any more.
  const std::string model_id = checked_out->model_id.empty() ? settings.selected_model : checked_out->model_id;
  const std::string intent = model_language_intent(language_intent(settings), *model_manager_, model_id);
  if (intent != settings.selected_language)
    log::debug(kTranscriptionTarget, "Language intent '{}' resolved to '{}' for model '{}'", settings.selected_language, intent,
               model_id);

  std::vector<std::string> model_languages;
  if (auto info = model_manager_->get_model_info(model_id)) model_languages = info->supported_languages;
  NativeFacts native;
  bool whisper = false;
  // A native engine reports its own languages, and these replace the model manager's list. For the
  // other engines the native facts stay at their defaults and whisper stays false.
  if (auto* engine = std::get_if<StenariEngine>(&checked_out->engine.engine())) {
    const auto caps = engine->model.capabilities();
    native = {engine->model.architecture(), caps.languages, caps.translate};
    whisper = native.architecture == "whisper";
    model_languages = caps.languages;
    log::debug(kTranscriptionTarget, "stenari model '{}' on '{}': initial_prompt={}, translate={}, languages={}", native.architecture,
               engine->model.backend(), engine->model.supports(0), caps.translate, debug_text(caps.languages));
  }

  // A placeholder only: run_engine replaces it, and the handler below returns before it could be
  // read.
  Result<EngineRun> run = fail("");
  try {
    run = run_engine(checked_out->engine, samples, settings, intent, native);
  } catch (...) {
    // An engine that threw may be in a broken state, so it is not put back. The slot is marked
    // empty, and the next attempt has to load the model again.
    const std::string message = panic_message(std::current_exception());
    log::error(kTranscriptionTarget, "Transcription engine panicked: {}. Model has been unloaded.", message);
    {
      std::lock_guard state(state_mutex_);
      bool current = false;
      {
        std::lock_guard lock(slot_mutex_);
        // True if no load or unload came in between. Otherwise the slot belongs to a newer model,
        // whose id and state must stay as they are.
        current = checked_out->generation == generation_ && current_out_;
        if (current) {
          current_model_id_.reset();
          ++generation_;
          current_out_ = false;
        }
      }
      // As in return_engine, the engine is destroyed before the count goes down, and outside the
      // slot lock.
      checked_out.reset();
      {
        std::lock_guard lock(slot_mutex_);
        --engines_out_;
      }
      engine_returned_.notify_all();
      // An engine another load has replaced meanwhile says nothing about the model now loaded.
      if (current)
        emit_model_state({"unloaded", std::nullopt, std::nullopt, fmt::format("Engine panicked: {}", message)});
    }
    return fail(fmt::format(
        "Transcription engine panicked: {}. The model has been unloaded and will reload on next attempt.", message));
  }
  // Handed back before the text is cleaned, so another run can already use it. An error that
  // run_engine returns, unlike an exception, leaves the model loaded.
  return_engine(std::move(*checked_out));
  if (!run) return fail(run.error());

  const auto evidence =
      output_language_evidence(run->translated, settings.selected_language, run->detected_language, model_languages);
  log::debug(kTranscriptionTarget, "Output language evidence: {}", debug_text(evidence));
  const auto front = env_.frontmost_bundle_id ? env_.frontmost_bundle_id() : std::nullopt;
  TakeTranscript transcript = std::move(run->transcript);
  transcript.text = post_process_text_safely(transcript.text, settings, whisper, evidence, model_languages, front);
  for (auto& seg : transcript.segments)
    seg.text = post_process_text_safely(seg.text, settings, whisper, evidence, model_languages, front);

  const double elapsed = seconds_since(*env_.clock, started);
  // The speed logged below is audio time over run time: 30 seconds of audio done in 6 seconds
  // gives 5.00x.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  log::info(kTranscriptionTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed, duration,
            elapsed > 0 ? duration / elapsed : 0.0, settings.translate_to_english ? " (translated)" : "");
  if (transcript.text.empty())
    log::info(kTranscriptionTarget, "Transcription result is empty");
  else
    log::info(kTranscriptionTarget, "Transcription result: {}", "[REDACTED]");
  // Comes after return_engine, so the engine is usually back in the slot and is freed here.
  maybe_unload_immediately("transcription");
  return transcript;
}

// Loads a second native model beside the one in the slot and runs it once on the same samples. The
// slot, its generation and the current model id are not touched, so both models can be in memory
// together for the length of this call. Only downloaded Stenari models are accepted.
Result<std::string> TranscriptionManager::run_second_model(const std::string& model_id, std::span<const float> samples) {
  const auto info = model_manager_->get_model_info(model_id);
  if (!info) return fail(models::model_not_found_error(model_id));
  if (!info->is_downloaded || info->engine_type != models::EngineType::Stenari)
    return fail(fmt::format("{} is not a downloaded stenari model", model_id));
  auto path = model_manager_->get_model_path(model_id);
  if (!path) return fail(path.error());
  const auto started = env_.clock->now();
  try {
    auto settings = effective_settings();
    // No index is given, so the accelerator settings alone choose the device.
    auto placement = native_placement(settings, std::nullopt);
    if (!placement) return fail(fmt::format("Failed to load {}: {}", model_id, placement.error()));
    auto model = stenari::Model::load(path->string(), placement->cpu ? stenari::Backend::cpu : stenari::Backend::automatic,
                                      placement->device ? placement->device->handle : nullptr);
    if (!model) return fail(fmt::format("Failed to load {}: {}", model_id, model.error().display()));
    auto session = model->create_session(session_threads(model->backend()));
    if (!session) return fail(fmt::format("Failed to start {}: {}", model_id, session.error().display()));
    const auto caps = model->capabilities();
    // Gathered before the model is moved into the engine below; afterwards it could no longer be
    // asked.
    const NativeFacts native{model->architecture(), caps.languages, caps.translate};
    // Its own instance, counted among the engines in memory until it goes at the end of this scope.
    LoadedEngine engine(StenariEngine{std::move(*model), std::move(*session)});
    // The second hearing transcribes in whatever language the model hears.
    settings.translate_to_english = false;
    auto run = run_engine(engine, samples, settings, "auto", native);
    if (!run) return fail(run.error());
    const auto front = env_.frontmost_bundle_id ? env_.frontmost_bundle_id() : std::nullopt;
    std::string text = post_process_text_safely(run->transcript.text, settings, native.architecture == "whisper",
                                                text::LanguageSource::unknown(), native.languages, front);
    log::info(kTranscriptionTarget, "Second run on '{}' took {:.2f}s for {:.2f}s of audio", model_id,
              seconds_since(*env_.clock, started), static_cast<double>(samples.size()) / 16000.0);
    return text;
  } catch (...) {
    // Nothing shared has to be put right here, because the engine was local and is already gone
    // when the handler runs.
    return fail(fmt::format("The second model panicked: {}", panic_message(std::current_exception())));
  }
}

// Clean-up is optional, so any exception is logged and the raw text returned; a finished
// transcription is not lost to it. The flag is true for text from an API or a whisper model.
std::string post_process_text_safely(const std::string& text, const settings::AppSettings& settings,
                                     bool whisper_or_api, const text::LanguageSource& language_source,
                                     const std::vector<std::string>& model_languages,
                                     const std::optional<std::string>& frontmost_bundle_id) {
  try {
    return spoken_syntax::process_transcript(text, cleanup_options(settings), whisper_or_api, language_source,
                                             model_languages, frontmost_bundle_id);
  } catch (...) {
    log::error(kTranscriptionTarget, "Optional transcription text post-processing panicked: {}; using the raw transcription",
               panic_message(std::current_exception()));
  }
  return text;
}

// Raises the priority of the calling thread for the run and restores it before looking at the
// result, so a failed transcription does not leave it raised.
Result<std::string> transcribe_blocking_task(std::shared_ptr<TranscriptionManager> manager, std::vector<float> samples) {
  platform::ThreadPriority* thread_priority = manager->thread_priority();
  qos::QosGuard priority = qos::raise_to_user_initiated(thread_priority);
  auto transcript = manager->transcribe(std::move(samples));
  qos::restore(priority, thread_priority);
  // Gives up this task's share before the result is returned. If it was the last one, the
  // manager's destructor runs here and waits for its threads.
  manager.reset();
  if (!transcript) return fail(transcript.error());
  return std::move(transcript->text);
}

// Leaves the thread's priority as it finds it and only borrows the manager, so the caller has to
// see to both for the length of the call.
Result<std::string> transcribe_at_user_initiated(TranscriptionManager& manager, std::vector<float> samples) {
  auto transcript = manager.transcribe(std::move(samples));
  if (!transcript) return fail(transcript.error());
  return std::move(transcript->text);
}

}  // namespace vorsaline::managers
