#pragma once
// The command dispatcher: matches a command name from the page exactly, reads each argument under
// its camelCase key and converts it to the declared type, runs the body at once (synchronous
// commands) or as a task on the async pool, and answers on the request's reply channel once.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/ipc/command_table.h"

namespace vorsaline::ipc {

// The log target of the command layer.
inline constexpr std::string_view kTarget = "keffa_app_lib::commands";

// One success path and one failure path; the dispatcher uses exactly one of them, once.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};

struct Origin {
  std::string window_label;  // "main", "recording_overlay", "recording_details"
};

struct RawBytes {
  std::vector<unsigned char> bytes;
};

struct CommandRequest {
  std::string name;
  std::variant<Json, RawBytes> arguments = Json::object();
  Origin origin;
  std::shared_ptr<ReplyChannel> reply;
};

// The shell's answer to a name that matches no command.
std::string command_not_found_text(std::string_view name);

// States that start-up registers and bodies take by their declared names. A name is managed
// once: handing over a second value keeps the first and drops the new one.
class ManagedState {
 public:
  template <typename T>
  bool manage(std::string_view name, std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::string(name), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(name);
    if (it == states_.end()) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<T>>(&it->second);
    return p ? *p : nullptr;
  }
  bool has(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any, std::less<>> states_;
};

// What a body receives: its arguments, already checked against the declared types, by parameter
// name; the origin; the managed states.
class CommandContext {
 public:
  CommandContext(const CommandRow& row, Json args, Origin origin, const ManagedState& state)
      : row_(row), args_(std::move(args)), origin_(std::move(origin)), state_(state) {}

  // The argument under its declared snake_case name (JSON null for an absent optional).
  const Json& arg(std::string_view name) const;
  template <typename T>
  T get(std::string_view name) const {
    return arg(name).get<T>();
  }
  template <typename T>
  std::optional<T> get_optional(std::string_view name) const {
    const Json& v = arg(name);
    if (v.is_null()) return std::nullopt;
    return v.get<T>();
  }
  const Origin& origin() const { return origin_; }
  template <typename T>
  std::shared_ptr<T> state(std::string_view name) const {
    return state_.get<T>(name);
  }
  const CommandRow& command() const { return row_; }

 private:
  const CommandRow& row_;
  Json args_;
  Origin origin_;
  const ManagedState& state_;
};

// A body answers the success value (null for commands without a result) or an error text.
using CommandBody = std::function<Result<Json>(const CommandContext&)>;

class Dispatcher {
 public:
  // Asynchronous command bodies run through spawn (the application context's scheduler).
  explicit Dispatcher(std::function<void(std::function<void()>)> spawn);

  // Registers the body of a command of the table. The owner states the parameter types and the
  // result it implements, in table notation; any disagreement with the table is refused, so a
  // changed signature fails the owner's registration test.
  Status register_body(std::string_view name, std::vector<std::string_view> parameter_types, std::string_view result,
                       CommandBody body);
  bool has_body(std::string_view name) const;

  ManagedState& state() { return state_; }

  // True when the name is a command (the request is answered now or by its task); false when it
  // is not, and the request is left unanswered for the shell.
  bool dispatch_command(CommandRequest request);

 private:
  void run(const CommandRow& row, CommandRequest& request) const;

  std::function<void(std::function<void()>)> spawn_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  mutable std::mutex bodies_mutex_;
  ManagedState state_;
};

// Converts one argument value to a declared type; the error describes what was found by kind
// only, never quoting the value's text.
Result<Json> convert_argument(const Json& value, const TypeDescription& type);

}  // namespace vorsaline::ipc
