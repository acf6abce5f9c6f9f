#pragma once
// Descriptions of the types that cross the page interface: primitives, optional values, lists,
// maps from text keys, unit, and references to named types, with the compact notation the
// command table is written in ("string | null", "AudioDevice[]", "map string to u32").
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"

namespace vorsaline::ipc {

struct TypeDescription {
  enum class Kind { primitive, optional, list, map, unit, named };
  Kind kind = Kind::unit;
  std::string name;                              // primitive or named type name
  std::shared_ptr<const TypeDescription> inner;  // optional, list and map values

  bool operator==(const TypeDescription& o) const;
};

// The primitives that occur at this boundary.
bool is_primitive_name(std::string_view name);

Result<TypeDescription> parse_type_notation(std::string_view notation);
std::string to_notation(const TypeDescription& type);
OrderedJson to_json(const TypeDescription& type);

}  // namespace vorsaline::ipc
