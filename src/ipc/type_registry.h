#pragma once
// The named types of the page interface: records with their fields, enumerations with their
// variants and tagging, and aliases. Each is described once and referred to by name elsewhere.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/record_codec.h"
#include "src/base/result.h"
#include "src/ipc/type_description.h"

namespace vorsaline::ipc {

// A doc is a short description for the page's bindings; empty when there is none.
struct FieldDescription {
  std::string name;  // the JSON key
  TypeDescription type;
  bool optional = false;  // may be absent when read; the reader fills in its default
  std::string doc;
};

struct VariantDescription {
  std::string name;                      // the serialised name
  std::vector<FieldDescription> fields;  // empty for a unit variant
  std::string doc;
};

struct NamedTypeDescription {
  enum class Kind { record, enumeration, alias };
  Kind kind = Kind::record;
  std::string name;
  std::string doc;
  std::vector<FieldDescription> fields;      // record
  std::vector<VariantDescription> variants;  // enumeration
  std::string tag;                           // internal tagging's field; empty for external tagging
  TypeDescription aliased;                   // alias
};

// Builds a description from its compact declaration: a record's fields "a: string, b?: u32 | null";
// an enumeration's variants "x; y{f: string, g: i64}".
Result<NamedTypeDescription> parse_named_type(std::string_view name, NamedTypeDescription::Kind kind, std::string_view tag,
                                              std::string_view declaration);

class TypeRegistry {
 public:
  // A name is described once; a second description under it is refused.
  Status add(NamedTypeDescription type);
  // Every type of a collection that field and choice tables described (the types it refers to
  // included), each refused like add's.
  Status add_described(const codec::TypeCollection& types);
  const NamedTypeDescription* find(std::string_view name) const;
  OrderedJson to_json() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, NamedTypeDescription, std::less<>> types_;
};

// The registry holding every named type of the page interface. The records whose owners sit above
// this layer (models, history, transcripts) are added from their field tables at start-up.
TypeRegistry& ipc_types();

// Checks and converts a value of a named type as the page sends it.
Result<Json> convert_named(const Json& value, const NamedTypeDescription& type);

}  // namespace vorsaline::ipc
