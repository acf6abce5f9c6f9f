/*
 * Carries JSON between the pages and the core. A page's message is parsed and checked on the main
 * thread, then either runs a shell facility there or is queued for the single worker thread, which
 * hands it to the dispatcher; both paths answer through a Reply. Answers and events travel back as
 * scripts posted to the main thread. The front end's grants are asked before a page's call runs,
 * before a page's event goes out and before an event reaches a window.
 */
#include "src/app/shell_app.h"

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/ipc/dispatcher.h"

namespace vorsaline::app {
namespace {

// Invalid UTF-8 is replaced instead of throwing, so a bad byte in a payload cannot stop an answer
// or an event.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string not_allowed_command_text(std::string_view command, std::string_view label) {
  return fmt::format("Command {} not allowed for window {}", command, label);
}

std::string not_allowed_event_text(std::string_view event, std::string_view label) {
  return fmt::format("Event {} not allowed for window {}", event, label);
}

// Answers one page call through the page's reply hook.
class App::Reply final : public ipc::ReplyChannel {
 public:
  // The label and id are owned copies because the answer may come from another thread after the
  // message is gone. Each resolve or reject posts a script of its own, so a handler must settle a
  // call once.
  Reply(App& app, std::string label, std::uint64_t id) : app_(app), label_(std::move(label)), id_(id) {}
  void resolve(Json value) override { app_.answer(label_, id_, true, value); }
  void reject(std::string error) override { app_.answer(label_, id_, false, Json(std::move(error))); }

 private:
  App& app_;
  std::string label_;
  std::uint64_t id_;
};

class App::PageEvents final : public ipc::EventSink {
 public:
  explicit PageEvents(App& app) : app_(app) {}
  void emit(std::string_view event, const Json& payload) override {
    // Listeners run here, on the emitting thread, before the script is even posted.
    app_.notify_listeners(event, payload);
    std::string script = script_for(event, payload);
    // The window list belongs to the main thread.
    (void)app_.shell_.post([this, event = std::string(event), script = std::move(script)] {
      for (const auto& label : app_.shell_.window_labels())
        if (app_.front_end_.may_receive(label, event)) app_.shell_.evaluate_script(label, script);
    });
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    // The grant is checked at once for the one window named. Listeners added with listen are not
    // called for a targeted event.
    if (!app_.front_end_.may_receive(label, event)) return;
    app_.deliver(label, script_for(event, payload));
  }

 private:
  static std::string script_for(std::string_view event, const Json& payload) {
    // The guard makes the script do nothing in a page that has not defined the hook.
    return "window.__vorsalineEvent && window.__vorsalineEvent(" + dump(Json{{"event", event}, {"payload", payload}}) +
           ")";
  }
  App& app_;
};

// Members are initialised in the order the class declares them, so spawn_ must stay ahead of
// dispatcher_, which copies it.
App::App(platform::Shell& shell, FrontEnd front_end, cli::CliArgs args,
         std::function<void(std::function<void()>)> spawn)
    : shell_(shell),
      front_end_(std::move(front_end)),
      args_(std::move(args)),
      spawn_(std::move(spawn)),
      dispatcher_(spawn_),
      events_(std::make_unique<PageEvents>(*this)) {
  // The loop ends when receive gives nothing, which the destructor brings about by closing the
  // channel; it must close before it joins, or the join would wait forever.
  worker_ = spawn_named_thread("page-commands", std::string(ipc::kTarget), [this] {
    while (auto call = calls_.receive()) (*call)();
  });
  add_facility("emit", [](App& app, std::string_view label, const Json& args, std::shared_ptr<ipc::ReplyChannel> reply) {
    if (!args.contains("event") || !args["event"].is_string()) {
      reply->reject("shell:emit needs the text `event`");
      return;
    }
    std::string event = args["event"].get<std::string>();
    // The sender needs the right to emit; the receiving windows are checked separately in
    // PageEvents. A target not granted the event is skipped silently and the call still resolves.
    if (!app.front_end_.may_emit(label, event)) {
      reply->reject(not_allowed_event_text(event, label));
      return;
    }
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (args.contains("target") && args["target"].is_string()) app.events().emit_to(args["target"].get<std::string>(), event, payload);
    else app.events().emit(event, payload);
    reply->resolve(nullptr);
  });
}

App::~App() {
  calls_.close();
  if (worker_.joinable()) worker_.join();
}

void App::add_facility(std::string name, Facility facility) { facilities_[std::move(name)] = std::move(facility); }

void App::listen(std::string event, std::function<void(const Json& payload)> listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::move(listener));
}

void App::notify_listeners(std::string_view event, const Json& payload) {
  // The listeners are copied under the lock and called after it is released, so a listener may
  // itself call listen or emit without a deadlock.
  std::vector<std::function<void(const Json&)>> called;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [from, to] = listeners_.equal_range(event);
    for (auto it = from; it != to; ++it) called.push_back(it->second);
  }
  for (const auto& listener : called) listener(payload);
}

void App::answer(std::string_view label, std::uint64_t id, bool ok, const Json& value) {
  Json reply{{"id", id}, {"ok", ok}};
  reply[ok ? "value" : "error"] = value;
  deliver(label, "window.__vorsalineReply && window.__vorsalineReply(" + dump(reply) + ")");
}

void App::deliver(std::string_view label, std::string script) {
  // Through the main thread like the events to every window, so what one thread sends arrives in
  // the order it was sent.
  (void)shell_.post([this, label = std::string(label), script = std::move(script)]() mutable {
    shell_.evaluate_script(label, std::move(script));
  });
}

void App::handle_page_message(std::string_view label, std::string_view text) {
  auto message = parse_json(text);
  // On a non-const object, operator[] adds a missing key as null, so an absent field fails its
  // type test like a wrong one. Such a call is dropped with a log line only, as there may be no
  // usable id to answer to.
  if (!message || !message->is_object() || !(*message)["id"].is_number_unsigned() || !(*message)["cmd"].is_string() ||
      !(*message)["args"].is_object() || (*message)["id"].get<std::uint64_t>() == 0) {
    log::warn(ipc::kTarget, "dropped a malformed call from window {}", label);
    return;
  }
  auto id = (*message)["id"].get<std::uint64_t>();
  std::string cmd = (*message)["cmd"].get<std::string>();
  Json args = std::move((*message)["args"]);
  auto reply = std::make_shared<Reply>(*this, std::string(label), id);

  if (cmd.starts_with("shell:")) {
    std::string facility = cmd.substr(6);
    if (!front_end_.may_use_shell(label, facility)) {
      reply->reject(not_allowed_command_text(cmd, label));
      return;
    }
    auto it = facilities_.find(facility);
    if (it == facilities_.end()) {
      reply->reject(fmt::format("Shell facility {} is not available in this build yet", facility));
      return;
    }
    // Runs directly on the main thread, so a slow facility would hold up every window. The
    // facilities map has no lock, so additions must not run alongside this lookup.
    it->second(*this, label, args, reply);
    return;
  }
  if (!front_end_.may_call(label, cmd)) {
    reply->reject(not_allowed_command_text(cmd, label));
    return;
  }
  ipc::CommandRequest request{cmd, std::move(args), {std::string(label)}, reply};
  bool queued = calls_.send([this, request = std::move(request)]() mutable {
    std::string name = request.name;
    // Both are copied before the request is moved away, since an unknown command still has to be
    // rejected by name.
    auto reply = request.reply;
    if (!dispatcher_.dispatch_command(std::move(request))) reply->reject(ipc::command_not_found_text(name));
  });
  // The request took its own copy of the reply, so this one can still answer when the closed
  // channel refuses the call.
  if (!queued) reply->reject("the program is ending");
}

}  // namespace vorsaline::app
