#pragma once
// The complete wire vocabulary between the page and the core: every command with its parameters,
// result and kind, the managed states some commands take, and the typed events.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/ipc/type_description.h"

namespace vorsaline::ipc {

enum class Runs { sync, async };

struct ParameterRow {
  std::string_view name;  // snake_case as declared; travels under its camelCase form
  std::string_view type;  // type notation
};

struct CommandRow {
  std::string_view name;
  Runs runs;
  std::vector<ParameterRow> parameters;
  std::string_view result;  // "none", "null" (unit) or a type notation
  bool fails;               // value-or-error with a text error
  std::string_view doc;
};

// All 183 commands, in registration order.
std::span<const CommandRow> command_rows();

// The command with exactly this name (byte for byte), or null.
const CommandRow* find_command(std::string_view name);

// The managed states a command's body takes, by their declared names ("modelManager", …).
std::span<const std::string_view> managed_states_of(std::string_view command);

struct TypedEvent {
  std::string_view name;
  std::string_view payload_type;
};
std::span<const TypedEvent> typed_events();

struct Parameter {
  std::string name;
  TypeDescription type;
};

struct CommandDescription {
  std::string name;
  bool asynchronous = false;
  std::vector<Parameter> parameters;
  enum class ResultKind { none, value, value_or_error } result_kind = ResultKind::none;
  TypeDescription result;  // unit for none
  std::string doc;
};

// The command list in registration order, as the bindings are generated from it.
std::vector<CommandDescription> describe_commands();

// "provider_id" → "providerId"; one-word names stay as they are.
std::string camel_case(std::string_view snake);

// The metadata document the page's bindings are generated from: commands and typed events.
OrderedJson metadata_json();

}  // namespace vorsaline::ipc
