/*
 * Checks and runs commands that arrive by name with JSON arguments. An owner first registers a
 * body, which is accepted only if its signature matches the command table. A request then passes
 * through fixed stages: table lookup, managed states, conversion of each argument to its declared
 * type, body lookup, and the call itself. The first stage that fails rejects the request with a
 * text, except an unknown name, which is left unanswered for the caller. The body map is shared
 * between threads and guarded by a mutex that is not held while a body runs.
 */
#include "src/ipc/dispatcher.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/ipc/type_registry.h"

namespace vorsaline::ipc {
namespace {

// Names the kind of a value without its content, so error texts built from it do not repeat what
// the page sent.
std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: break;
  }
  return "an invalid value";
}

std::string expected(const TypeDescription& t, const Json& v) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), to_notation(t));
}

// Compares in 64 bits before anything is narrowed: 70000 for a u16 is refused against 65535
// instead of wrapping to 4464. A float such as 3.0 is refused as the wrong type, even though it is
// whole.
Result<Json> convert_unsigned(const Json& v, const TypeDescription& t, std::uint64_t max) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer {} is out of range for {}", n, t.name));
    return Json(n);
  }
  return fail(expected(t, v));
}

Result<Json> convert_signed(const Json& v, const TypeDescription& t, std::int64_t min, std::int64_t max) {
  // Has to come before the signed branch, because is_number_integer is also true for unsigned
  // values. Read as signed, 9223372036854775808 would turn negative and could pass as an i64; here
  // it is compared unsigned and refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return fail(fmt::format("invalid value: integer {} is out of range for {}", n, t.name));
    return Json(static_cast<std::int64_t>(n));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) return fail(fmt::format("invalid value: integer {} is out of range for {}", n, t.name));
    return Json(n);
  }
  return fail(expected(t, v));
}

Result<Json> convert_primitive(const Json& v, const TypeDescription& t) {
  const std::string& n = t.name;
  if (n == "string") return v.is_string() ? Result<Json>(v) : fail(expected(t, v));
  if (n == "bool") return v.is_boolean() ? Result<Json>(v) : fail(expected(t, v));
  if (n == "u16") return convert_unsigned(v, t, std::numeric_limits<std::uint16_t>::max());
  if (n == "u32") return convert_unsigned(v, t, std::numeric_limits<std::uint32_t>::max());
  if (n == "u64" || n == "usize") return convert_unsigned(v, t, std::numeric_limits<std::uint64_t>::max());
  if (n == "i32")
    return convert_signed(v, t, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (n == "i64")
    return convert_signed(v, t, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (n == "f32" || n == "f64") {
    // Integers are accepted too, so 3 becomes 3.0. An f32 stays a double in the result and is
    // checked for range only: 1e39 is refused because the largest float is about 3.4e38.
    if (!v.is_number()) return fail(expected(t, v));
    double d = v.get<double>();
    if (n == "f32" && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
      return fail(fmt::format("invalid value: {} is out of range for f32", d));
    return Json(d);
  }
  return fail(fmt::format("unsupported parameter type {}", n));
}

// Runs a body once and sends its outcome once, whatever happens inside it.
void answer(const CommandRow& row, const CommandBody& body, const CommandContext& ctx, ReplyChannel& reply) {
  // A placeholder, since Result needs a value; each path below overwrites it. Catching everything
  // keeps an exception, such as a failed get<T> in a body, from leaving the request unanswered or
  // escaping into the caller or the pool.
  Result<Json> outcome = fail("");
  try {
    outcome = body(ctx);
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed with an exception: {}", row.name, e.what());
    outcome = fail(fmt::format("Command {} failed: {}", row.name, e.what()));
  } catch (...) {
    log::error(kTarget, "command {} failed with an unknown exception", row.name);
    outcome = fail(fmt::format("Command {} failed", row.name));
  }
  // Rows declared "none" or "null" answer null whatever the body returned.
  if (outcome) reply.resolve(row.result == "none" || row.result == "null" ? Json(nullptr) : std::move(*outcome));
  else reply.reject(std::move(outcome.error()));
}

// Forwards the first answer and drops later ones, so a reply channel is used at most once.
class OnceReply final : public ReplyChannel {
 public:
  explicit OnceReply(std::shared_ptr<ReplyChannel> inner, std::string command)
      : inner_(std::move(inner)), command_(std::move(command)) {}
  void resolve(Json value) override {
    if (claim()) inner_->resolve(std::move(value));
  }
  void reject(std::string error) override {
    if (claim()) inner_->reject(std::move(error));
  }

 private:
  bool claim() {
    // The exchange reads and sets the flag in one step, so of two threads answering together
    // exactly one sees false and gets through.
    if (!used_.exchange(true)) return true;
    log::error(kTarget, "command {} tried to answer twice; the second answer was dropped", command_);
    return false;
  }
  std::shared_ptr<ReplyChannel> inner_;
  std::string command_;
  std::atomic<bool> used_{false};
};

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Looks at the name alone. A get<T> with a type other than the stored one still returns null.
bool ManagedState::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return states_.contains(name);
}

const Json& CommandContext::arg(std::string_view name) const {
  // Static, so the returned reference stays valid. A name that is not a parameter gives the same
  // null as an absent optional.
  static const Json null_value;
  auto it = args_.find(std::string(name));
  return it == args_.end() ? null_value : *it;
}

Result<Json> convert_argument(const Json& value, const TypeDescription& type) {
  switch (type.kind) {
    case TypeDescription::Kind::primitive: return convert_primitive(value, type);
    case TypeDescription::Kind::optional:
      if (value.is_null()) return Json(nullptr);
      return convert_argument(value, *type.inner);
    case TypeDescription::Kind::list: {
      if (!value.is_array()) return fail(expected(type, value));
      Json out = Json::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = convert_argument(value[i], *type.inner);
        // The position is appended on the way out: [1, 70000] as a list of u16 reports 70000 out
        // of range "at index 1". In nested lists the innermost index comes first.
        if (!item) return fail(fmt::format("{} at index {}", item.error(), i));
        out.push_back(std::move(*item));
      }
      return out;
    }
    case TypeDescription::Kind::map: {
      if (!value.is_object()) return fail(expected(type, value));
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) {
        auto item = convert_argument(v, *type.inner);
        if (!item) return item;
        out[k] = std::move(*item);
      }
      return out;
    }
    case TypeDescription::Kind::unit:
      return value.is_null() ? Result<Json>(value) : fail(expected(type, value));
    case TypeDescription::Kind::named:
      if (const auto* named = ipc_types().find(type.name)) return convert_named(value, *named);
      // A type its owner has not described yet is read by the owner's own codec.
      if (!value.is_object() && !value.is_string()) return fail(expected(type, value));
      return value;
  }
  return fail("unsupported parameter type");
}

Dispatcher::Dispatcher(std::function<void(std::function<void()>)> spawn) : spawn_(std::move(spawn)) {}

Status Dispatcher::register_body(std::string_view name, std::vector<std::string_view> parameter_types,
                                 std::string_view result, CommandBody body) {
  const CommandRow* row = find_command(name);
  if (!row) return fail(fmt::format("{} is not a command of the table", name));
  auto declared = [&] {
    std::string s;
    for (const auto& p : row->parameters) s += fmt::format("{}{}", s.empty() ? "" : ", ", p.type);
    return s;
  };
  // The count is compared first, and the loop stops once same is false, so neither list is indexed
  // past its end. Parameters are compared as parsed types, the result as plain text.
  bool same = parameter_types.size() == row->parameters.size() && result == row->result;
  for (std::size_t i = 0; same && i < parameter_types.size(); ++i) {
    auto a = parse_type_notation(parameter_types[i]);
    auto b = parse_type_notation(row->parameters[i].type);
    same = a && b && *a == *b;
  }
  if (!same) {
    std::string given;
    for (auto t : parameter_types) given += fmt::format("{}{}", given.empty() ? "" : ", ", t);
    return fail(fmt::format("body of {} takes ({}) -> {} but the table says ({}) -> {}", name, given, result, declared(),
                            row->result));
  }
  std::lock_guard lock(bodies_mutex_);
  // A second body for a name is refused and the first one stays.
  if (bodies_.contains(name)) return fail(fmt::format("{} already has a body", name));
  bodies_.emplace(std::string(name), std::move(body));
  return {};
}

bool Dispatcher::has_body(std::string_view name) const {
  std::lock_guard lock(bodies_mutex_);
  return bodies_.contains(name);
}

void Dispatcher::run(const CommandRow& row, CommandRequest& request) const {
  OnceReply reply(request.reply, std::string(row.name));
  for (auto state : managed_states_of(row.name)) {
    // Tested before the arguments, so a missing state is reported even when the arguments are
    // wrong as well.
    if (!state_.has(state)) {
      reply.reject(fmt::format("state `{}` of command `{}` is not managed yet", state, row.name));
      return;
    }
  }
  Json args = Json::object();
  for (const auto& p : row.parameters) {
    std::string key = camel_case(p.name);
    auto fail_arg = [&](const std::string& reason) {
      reply.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, row.name, reason));
    };
    // Sits inside the loop, so a command without parameters accepts a bytes payload.
    if (std::holds_alternative<RawBytes>(request.arguments)) {
      fail_arg(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name, key));
      return;
    }
    const Json& obj = std::get<Json>(request.arguments);
    auto type = parse_type_notation(p.type);
    // Arguments that are not an object count as having no keys, which is enough when every
    // parameter is optional. Keys that match no parameter are ignored.
    const Json* value = obj.is_object() && obj.contains(key) ? &obj.at(key) : nullptr;
    // An explicit null for a required parameter is not treated as missing; it goes on to
    // convert_argument and fails there as a wrong type, unless the type is unit.
    if (!value || (value->is_null() && type->kind == TypeDescription::Kind::optional)) {
      if (type->kind != TypeDescription::Kind::optional) {
        fail_arg(fmt::format("command {} missing required key {}", row.name, key));
        return;
      }
      args[std::string(p.name)] = nullptr;
      continue;
    }
    auto converted = convert_argument(*value, *type);
    if (!converted) {
      fail_arg(converted.error());
      return;
    }
    // Read under the camelCase key but stored under the declared name: "providerId" from the page
    // becomes "provider_id" for the body.
    args[std::string(p.name)] = std::move(*converted);
  }
  CommandBody body;
  {
    std::lock_guard lock(bodies_mutex_);
    auto it = bodies_.find(row.name);
    // Copied under the lock and called after its release, so a long-running body does not block
    // registration or other commands.
    if (it != bodies_.end()) body = it->second;
  }
  if (!body) {
    reply.reject(fmt::format("Command {} is not available in this build yet", row.name));
    return;
  }
  CommandContext ctx(row, std::move(args), request.origin, state_);
  answer(row, body, ctx, reply);
}

bool Dispatcher::dispatch_command(CommandRequest request) {
  const CommandRow* row = find_command(request.name);
  if (!row) return false;
  if (row->runs == Runs::sync) {
    // Runs on the calling thread, and the reply is sent before this returns.
    run(*row, request);
    return true;
  }
  // The task owns the request but only points to the dispatcher and the row, so both have to
  // outlive it.
  spawn_([this, row, request = std::move(request)]() mutable { run(*row, request); });
  return true;
}

}  // namespace vorsaline::ipc
