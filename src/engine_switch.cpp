#include "src/engine_switch.h"

#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::engine_switch {
namespace {

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Status popup_menu_at(platform::Shell& shell, std::string_view label, platform::Menu menu, double x, double y) {
  return shell.post([&shell, label = std::string(label), menu = std::move(menu), x, y] {
    if (auto st = shell.popup_menu(label, menu, x, y); !st)
      log::warn("keffa_app_lib::engine_switch", "[engine-switch] could not show the menu: {}", st.error());
  });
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

std::optional<Engine> EngineSwitch::current_override(const settings::AppSettings& settings) const {
  std::lock_guard lock(mutex_);
  if (!engine_switch_) return std::nullopt;
  if (pinned_.load(std::memory_order_acquire)) return engine_switch_->target;
  if (default_engine(settings) == engine_switch_->base) return engine_switch_->target;
  return std::nullopt;
}

void EngineSwitch::set_switch(const Engine& target, const Engine& default_engine) {
  std::lock_guard lock(mutex_);
  if (target == default_engine)
    engine_switch_.reset();
  else
    engine_switch_ = Target{target, default_engine};
}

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
  if (is_unicode_blank(s.transcription_api_keys.key(api.provider_id))) {
    std::lock_guard lock(key_mutex_);
    if (fallback_api_key_) s.transcription_api_keys.keys[api.provider_id] = *fallback_api_key_;
  }
  return s;
}

}  // namespace vorsaline::engine_switch
