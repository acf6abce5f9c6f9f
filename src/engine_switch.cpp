/*
 * Works out which transcription engine is in use, lists the engines that can be picked and moves
 * between them. The settings name a default engine, and EngineSwitch can lay an override over it
 * without changing them; effective_settings folds that override into a copy. engine_options builds
 * the rows, engine_state picks out the active and the default one, and apply_switch stores a
 * target, asks for a model load if one is needed and then sends out the new state. Two separate
 * helpers wait for something: popup_menu_at for a menu to be shown, wait_and_reopen_microphone for
 * a recording to end.
 */
#include "src/engine_switch.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/scheduler.h"
#include "src/base/text.h"
#include "src/ipc/event_sink.h"
#include "src/managers/audio.h"

namespace vorsaline::engine_switch {
namespace {

constexpr auto kNoticeTime = std::chrono::seconds(5);
constexpr auto kMicrophonePoll = std::chrono::milliseconds(250);
// Bounds the wait for a recording to end. With a check every 250 ms, that is at most about 14400
// checks.
constexpr auto kLongestTake = std::chrono::seconds(3600);

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct RowContext {
  Engine default_engine;
  Engine active;
};

// The first row for an engine wins.
void push_option(std::vector<EngineOption>& rows, const RowContext& context, Engine engine, std::string label,
                 std::string group, std::string mark_id) {
  for (const auto& row : rows)
    if (row.engine == engine) return;
  EngineOption row;
  // The key and both flags are worked out before the engine is moved into the row. After the move
  // they would read an emptied value.
  row.key = engine_key(engine);
  row.is_default = engine == context.default_engine;
  row.is_active = engine == context.active;
  row.engine = std::move(engine);
  row.label = std::move(label);
  row.group = std::move(group);
  row.mark_id = std::move(mark_id);
  rows.push_back(std::move(row));
}

const settings::TranscriptionProvider* find_provider(const settings::AppSettings& s, std::string_view id) {
  for (const auto& p : s.transcription_providers)
    if (p.id == id) return &p;
  return nullptr;
}

// A row for the default or the switched-to engine, which always has one.
void push_missing(std::vector<EngineOption>& rows, const RowContext& context, const settings::AppSettings& s,
                  const Engine& engine) {
  // Safe to call for an engine that already has a row, because push_option drops the duplicate. A
  // local model is labelled by the part after its last slash ("org/small" gives "small"), and one
  // with an empty id gets no row.
  if (const auto* local = std::get_if<LocalEngine>(&engine)) {
    if (local->model_id.empty()) return;
    const auto slash = local->model_id.rfind('/');
    std::string label = slash == std::string::npos ? local->model_id : local->model_id.substr(slash + 1);
    push_option(rows, context, engine, std::move(label), "local", local->model_id);
    return;
  }
  const auto& api = std::get<ApiEngine>(engine);
  // When the settings no longer hold the provider, its id serves as the group name.
  const auto* provider = find_provider(s, api.provider_id);
  push_option(rows, context, engine, api_model_label(api.model), provider ? provider->label : api.provider_id,
              api.provider_id);
}

Engine active_engine(const EngineSwitch& engine_switch, const settings::AppSettings& s) {
  if (auto over = engine_switch.current_override(s)) return *over;
  return default_engine(s);
}

// Checks the recording flag every poll until it drops or the deadline passes, then reopens.
void reopen_when_idle(std::shared_ptr<managers::AudioRecordingManager> manager, Scheduler& scheduler,
                      Clock::Monotonic deadline) {
  // Each check schedules the next one and returns, so nothing sleeps here. The jobs share
  // ownership of the manager but hold the scheduler by reference, so it has to outlive them.
  if (manager->is_recording() && scheduler.clock().now() < deadline) {
    scheduler.run_after(kMicrophonePoll, [manager, &scheduler, deadline]() mutable {
      reopen_when_idle(std::move(manager), scheduler, deadline);
    });
    return;
  }
  if (auto st = manager->update_selected_device(); !st)
    log::error(kTarget, "[engine-switch] could not open the chosen microphone: {}", st.error());
}

}  // namespace

Status popup_menu_at(platform::Shell& shell, std::string_view label, platform::Menu menu, double x, double y,
                     std::chrono::milliseconds wait) {
  // The promise and the flag are shared with the posted job because the job can still be waiting
  // to run after this function has timed out and returned.
  auto answer = std::make_shared<std::promise<Status>>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The future has to be taken before this function gives up its hold on the promise below.
  auto shown = answer->get_future();
  auto posted = shell.post([&shell, answer, abandoned, label = std::string(label), menu = std::move(menu), x, y] {
    // A menu the caller gave up on would open long after the click.
    if (*abandoned) return;
    if (!shell.has_window(label)) answer->set_value(fail(fmt::format("No window {}", label)));
    else answer->set_value(shell.popup_menu(label, menu, x, y));
  });
  if (!posted) return posted;
  // Only the job holds the promise now: a job dropped unrun breaks it.
  answer.reset();
  if (shown.wait_for(wait) != std::future_status::ready) {
    *abandoned = true;
    return fail("The menu did not open in time: the main thread is busy");
  }
  // A promise destroyed without a value also makes the future ready, and get() then throws instead
  // of returning a status.
  try {
    return shown.get();
  } catch (const std::future_error&) {
    return fail("The main loop ended before the menu could open");
  }
}

OrderedJson to_json(const EngineOption& o) {
  OrderedJson j = OrderedJson::object();
  j["key"] = o.key;
  j["engine"] = to_json(o.engine);
  j["label"] = o.label;
  j["group"] = o.group;
  j["mark_id"] = o.mark_id;
  j["is_default"] = o.is_default;
  j["is_active"] = o.is_active;
  return j;
}

OrderedJson serialize_engine_state(const EngineState& state) {
  OrderedJson j = OrderedJson::object();
  // A missing active or default row is written as null, so both fields are present in every state.
  j["active"] = state.active ? to_json(*state.active) : OrderedJson(nullptr);
  j["default"] = state.default_option ? to_json(*state.default_option) : OrderedJson(nullptr);
  j["switched"] = state.switched;
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : state.options) rows.push_back(to_json(row));
  j["options"] = std::move(rows);
  return j;
}

OrderedJson to_json(const Engine& engine) {
  OrderedJson j = OrderedJson::object();
  if (const auto* local = std::get_if<LocalEngine>(&engine)) {
    j["kind"] = "local";
    j["model_id"] = local->model_id;
  } else {
    const auto& api = std::get<ApiEngine>(engine);
    j["kind"] = "api";
    j["provider_id"] = api.provider_id;
    j["model"] = api.model;
  }
  return j;
}

// For an API key, the first colon after the prefix ends the provider id, and later ones belong to
// the model: "api:p1:v1:large" gives "p1" and "v1:large". An empty part makes the whole key
// invalid.
std::optional<Engine> parse_engine_key(std::string_view key) {
  if (has_prefix(key, "local:")) {
    auto rest = key.substr(6);
    if (rest.empty()) return std::nullopt;
    return LocalEngine{std::string(rest)};
  }
  if (has_prefix(key, "api:")) {
    auto rest = key.substr(4);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto provider = rest.substr(0, colon), model = rest.substr(colon + 1);
    if (provider.empty() || model.empty()) return std::nullopt;
    return ApiEngine{std::string(provider), std::string(model)};
  }
  return std::nullopt;
}

std::string engine_key(const Engine& engine) {
  if (const auto* local = std::get_if<LocalEngine>(&engine)) return "local:" + local->model_id;
  const auto& api = std::get<ApiEngine>(engine);
  return "api:" + api.provider_id + ":" + api.model;
}

// Reads the settings alone and ignores any override. In API mode a model chosen for the provider
// wins if it is not blank, then the provider's default model. For an unknown provider the model is
// left empty, so callers must expect that.
Engine default_engine(const settings::AppSettings& s) {
  if (s.transcription_mode == settings::TranscriptionMode::local) return LocalEngine{s.selected_model};
  const std::string& id = s.transcription_provider_id;
  if (auto it = s.transcription_models.find(id); it != s.transcription_models.end()) {
    auto trimmed = trim_unicode_space(it->second);
    if (!trimmed.empty()) return ApiEngine{id, std::string(trimmed)};
  }
  for (const auto& p : s.transcription_providers)
    if (p.id == id) return ApiEngine{id, p.default_model};
  return ApiEngine{id, ""};
}

// An override holds only while the settings still name the default it was made over. Switched from
// A to B, it falls silent when the default becomes C and acts again if A returns. A pinned engine
// skips that test.
std::optional<Engine> EngineSwitch::current_override(const settings::AppSettings& settings) const {
  std::lock_guard lock(mutex_);
  if (!engine_switch_) return std::nullopt;
  if (pinned_.load(std::memory_order_acquire)) return engine_switch_->target;
  if (default_engine(settings) == engine_switch_->base) return engine_switch_->target;
  return std::nullopt;
}

// Switching to the default clears the override instead of storing one, so the state then reads as
// not switched.
void EngineSwitch::set_switch(const Engine& target, const Engine& default_engine) {
  std::lock_guard lock(mutex_);
  if (target == default_engine)
    engine_switch_.reset();
  else
    engine_switch_ = Target{target, default_engine};
}

// The key is stored first, under its own lock, and the flag last, so a reader that finds the
// engine pinned can also find its key. The empty base is not compared while the flag is set.
void EngineSwitch::pin_engine(const Engine& engine, std::optional<std::string> api_key) {
  {
    std::lock_guard lock(key_mutex_);
    fallback_api_key_ = std::move(api_key);
  }
  std::lock_guard lock(mutex_);
  engine_switch_ = Target{engine, LocalEngine{""}};
  pinned_.store(true, std::memory_order_release);
}

settings::AppSettings EngineSwitch::effective_settings(settings::AppSettings s) const {
  auto over = current_override(s);
  if (!over) return s;
  if (const auto* local = std::get_if<LocalEngine>(&*over)) {
    s.transcription_mode = settings::TranscriptionMode::local;
    s.selected_model = local->model_id;
    return s;
  }
  const auto& api = std::get<ApiEngine>(*over);
  s.transcription_mode = settings::TranscriptionMode::api;
  s.transcription_provider_id = api.provider_id;
  s.transcription_models[api.provider_id] = api.model;
  // A key in the settings takes precedence; the fallback fills in only when that one is blank.
  if (is_unicode_blank(s.transcription_api_keys.key(api.provider_id))) {
    std::lock_guard lock(key_mutex_);
    if (fallback_api_key_) s.transcription_api_keys.keys[api.provider_id] = *fallback_api_key_;
  }
  return s;
}

std::string api_model_label(std::string_view model) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"whisper-1", "Whisper"},
      {"gpt-transcribe", "GPT Transcribe"},
      {"whisper-large-v3", "Whisper Large v3"},
      {"gpt-4o-transcribe", "GPT-4o Transcribe"},
      {"gpt-4o-mini-transcribe", "GPT-4o Mini Transcribe"},
      {"whisper-large-v3-turbo", "Whisper Large v3 Turbo"},
      {"gpt-4o-transcribe-diarize", "GPT-4o Transcribe Diarize"},
  };
  for (const auto& [id, label] : kLabels)
    if (id == model) return std::string(label);
  return std::string(model);
}

std::vector<LocalModel> local_models(const std::vector<models::ModelInfo>& available) {
  std::vector<LocalModel> out;
  for (const auto& m : available)
    if (m.is_downloaded) out.push_back({m.id, m.name});
  // Names compare byte by byte, so "Zeta" sorts before "alpha". Models with equal names keep the
  // order they were given in.
  std::stable_sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) { return a.name < b.name; });
  return out;
}

// Local models come first, then the providers in settings order, then the default and active
// engines if they are not listed yet. The order matters to switch_model, which can fall back on
// the first row that is not the default.
std::vector<EngineOption> engine_options(const settings::AppSettings& s, const std::vector<LocalModel>& local,
                                         const EngineSwitch& engine_switch) {
  const RowContext context{default_engine(s), active_engine(engine_switch, s)};
  std::vector<EngineOption> rows;
  for (const auto& m : local) push_option(rows, context, LocalEngine{m.id}, m.name, "local", m.id);

  for (const auto& p : s.transcription_providers) {
    if (p.requires_api_key && is_unicode_blank(s.transcription_api_keys.key(p.id))) continue;
    std::vector<std::string> offered;
    for (const auto& m : p.models)
      if (ascii_lower(m).find("diarize") == std::string::npos) offered.push_back(m);
    if (auto it = s.transcription_models.find(p.id); it != s.transcription_models.end()) {
      std::string chosen(trim_unicode_space(it->second));
      // A chosen model that is not on offer goes to the front. This also brings back a "diarize"
      // model that the filter above left out.
      if (!chosen.empty() && std::find(offered.begin(), offered.end(), chosen) == offered.end())
        offered.insert(offered.begin(), std::move(chosen));
    }
    for (const auto& m : offered) push_option(rows, context, ApiEngine{p.id, m}, api_model_label(m), p.label, p.id);
  }

  // These can add an engine whose provider was skipped for want of a key, or a model that is no
  // longer downloaded.
  push_missing(rows, context, s, context.default_engine);
  push_missing(rows, context, s, context.active);
  return rows;
}

// `active` and `default_option` are copies of rows. They stay empty when the engine has no row, as
// with a local default whose model id is empty.
EngineState engine_state(const settings::AppSettings& s, const std::vector<LocalModel>& local,
                         const EngineSwitch& engine_switch) {
  EngineState state;
  state.options = engine_options(s, local, engine_switch);
  for (const auto& row : state.options) {
    if (row.is_active && !state.active) state.active = row;
    if (row.is_default && !state.default_option) state.default_option = row;
  }
  state.switched = engine_switch.current_override(s).has_value();
  return state;
}

std::vector<EngineOption> current_options(const SwitchEnv& env) {
  return engine_options(env.get_settings(), local_models(env.available_models()), *env.engine_switch);
}

EngineState engine_state(const SwitchEnv& env) {
  return engine_state(env.get_settings(), local_models(env.available_models()), *env.engine_switch);
}

void apply_switch(const SwitchEnv& env, const Engine& target) {
  const auto s = env.get_settings();
  const Engine base = default_engine(s);
  // Read before set_switch, since afterwards the active engine would already be the target.
  const Engine previous = active_engine(*env.engine_switch, s);
  env.engine_switch->set_switch(target, base);
  log::info(kTarget, "[engine-switch] {} -> {} (default {})", engine_key(previous), engine_key(target), engine_key(base));

  if (const auto* local = std::get_if<LocalEngine>(&target)) {
    // The model is loaded when a take needs it where models do not stay in memory.
    if (env.current_model() != local->model_id &&
        env.get_settings().model_unload_timeout != settings::ModelUnloadTimeout::immediately)
      env.load_in_background(local->model_id);
  }

  // The state is built afresh after the switch, so listeners get the new flags. Dumping and
  // parsing turns the ordered JSON into the type that is sent.
  env.events->emit("engine-changed", Json::parse(serialize_engine_state(engine_state(env)).dump()));
  if (env.refresh_tray) env.refresh_tray();
}

// Works as a toggle: away from the default it goes back to it, and on the default it goes to the
// preferred target or, failing that, to the first other row.
void switch_model(const SwitchEnv& env) {
  const auto s = env.get_settings();
  const Engine base = default_engine(s);
  std::optional<Engine> target;
  if (active_engine(*env.engine_switch, s) != base) {
    target = base;
  } else {
    const auto rows = engine_options(s, local_models(env.available_models()), *env.engine_switch);
    if (s.switch_model_target) {
      auto chosen = parse_engine_key(*s.switch_model_target);
      // The stored target counts only if it differs from the default and still has a row. A model
      // that was removed since then is passed over.
      if (chosen && *chosen != base &&
          std::any_of(rows.begin(), rows.end(), [&](const EngineOption& row) { return row.engine == *chosen; }))
        target = std::move(chosen);
    }
    if (!target) {
      for (const auto& row : rows)
        if (!row.is_default) {
          target = row.engine;
          break;
        }
    }
  }
  if (target) apply_switch(env, *target);

  // The switch has already been made by now; a running recording suppresses only the notice.
  if (env.is_recording() || !env.show_notice) return;
  std::string_view code = "no_other_model";
  if (target) code = *target == default_engine(env.get_settings()) ? "back_to_default" : "switched_to";
  env.show_notice(code, kNoticeTime);
}

void wait_and_reopen_microphone(std::shared_ptr<managers::AudioRecordingManager> manager, Scheduler& scheduler) {
  // The deadline is fixed once, before the first check, so later checks do not extend it.
  const auto deadline = scheduler.clock().now() + kLongestTake;
  scheduler.spawn([manager = std::move(manager), &scheduler, deadline]() mutable {
    reopen_when_idle(std::move(manager), scheduler, deadline);
  });
}

}  // namespace vorsaline::engine_switch
