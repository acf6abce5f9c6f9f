// vorsaline-invoke COMMAND [JSON-ARGS] [COMMAND [JSON-ARGS] …]
// Sends commands to the core's dispatcher exactly as the page does and prints each answer as one
// JSON line on standard output: {"status":"ok","data":…} or {"status":"error","error":"…"}.
// Events emitted meanwhile go to standard error as {"event":"name","payload":…} lines, among the
// log lines, which also go to keffa.log as the program's do.
// vorsaline-invoke --available-commands prints the names of the commands that have a body in this
// build as one JSON list (the page tests' mock core answers from it).
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "src/app/core_commands.h"
#include "src/app/log_setup.h"
#include "src/base/json_util.h"
#include "src/base/logging.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/settings/settings_store.h"

namespace {

using vorsaline::Json;

// Answer lines keep the documented member order: status first.
vorsaline::OrderedJson ordered(const Json& v) { return vorsaline::OrderedJson::parse(v.dump()); }

class PrintingEventSink final : public vorsaline::ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override { print(std::nullopt, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    print(std::string(label), event, payload);
  }

 private:
  void print(std::optional<std::string> label, std::string_view event, const Json& payload) {
    vorsaline::OrderedJson line{{"event", event}, {"payload", ordered(payload)}};
    if (label) line["window"] = *label;
    std::lock_guard lock(mutex_);
    std::cerr << line.dump() << '\n' << std::flush;
  }
  std::mutex mutex_;
};

class WaitingReply final : public vorsaline::ipc::ReplyChannel {
 public:
  void resolve(Json value) override { set(vorsaline::OrderedJson{{"status", "ok"}, {"data", ordered(value)}}); }
  void reject(std::string error) override { set(vorsaline::OrderedJson{{"status", "error"}, {"error", std::move(error)}}); }
  vorsaline::OrderedJson wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  void set(vorsaline::OrderedJson v) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(v);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<vorsaline::OrderedJson> answer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorsaline-invoke COMMAND [JSON-ARGS] [COMMAND [JSON-ARGS] ...]\n"
                         "       vorsaline-invoke --available-commands\n");
    return 2;
  }
  const bool list_available = std::string_view(argv[1]) == "--available-commands";
  if (list_available && argc > 2) {
    std::fprintf(stderr, "vorsaline-invoke: --available-commands takes no commands\n");
    return 2;
  }
  struct Call {
    std::string name;
    Json args = Json::object();
  };
  std::vector<Call> calls;
  for (int i = list_available ? 2 : 1; i < argc; ++i) {
    std::string word = argv[i];
    if (!word.empty() && (word[0] == '{' || word[0] == '[')) {
      if (calls.empty()) {
        std::fprintf(stderr, "vorsaline-invoke: arguments before any command\n");
        return 2;
      }
      auto parsed = vorsaline::parse_json(word);
      if (!parsed) {
        std::fprintf(stderr, "vorsaline-invoke: arguments of %s are not JSON: %s\n", calls.back().name.c_str(),
                     parsed.error().c_str());
        return 2;
      }
      calls.back().args = std::move(*parsed);
    } else {
      calls.push_back({word});
    }
  }

  // Logged as the program logs: to standard error and keffa.log in the logs folder.
  const auto log_levels = vorsaline::app::configure_logging(vorsaline::app::console_filter_from_env());
  vorsaline::app::AppContext context(vorsaline::platform::linux_platform_services("Vorsaline"),
                                     vorsaline::system_clock());
  vorsaline::settings::open_process_settings(context.platform().open_secret_store());
  PrintingEventSink events;
  vorsaline::ipc::Dispatcher dispatcher(context.spawner());
  if (auto st = vorsaline::app::start_core_commands(dispatcher, events, context); !st) {
    std::fprintf(stderr, "vorsaline-invoke: %s\n", st.error().c_str());
    return 1;
  }
  if (list_available) {
    std::cout << Json(vorsaline::app::commands_with_body(dispatcher)).dump() << '\n' << std::flush;
    return 0;
  }
  for (auto& call : calls) {
    auto reply = std::make_shared<WaitingReply>();
    vorsaline::OrderedJson answer;
    if (dispatcher.dispatch_command({call.name, call.args, {"main"}, reply})) answer = reply->wait();
    else answer = {{"status", "error"}, {"error", vorsaline::ipc::command_not_found_text(call.name)}};
    std::cout << answer.dump() << '\n' << std::flush;
  }
  // What the commands left running ends while the managers are still there.
  context.shutdown();
  vorsaline::log::flush();
  return 0;
}
