/*
 * Turns the compact type notation into a tree of descriptions and back, and renders such a tree as
 * JSON. Parsing strips one layer from the text per call, recurses on the rest and wraps the
 * result, so the layer stripped first ends up at the root. The output functions walk the tree the
 * same way and need inner to be set for optional, list and map.
 */
#include "src/base/text.h"
#include "src/ipc/type_description.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vorsaline::ipc {
namespace {

constexpr std::array<std::string_view, 10> kPrimitives = {"string", "bool", "u16", "u32", "u64",
                                                          "i32",    "i64",  "usize", "f32", "f64"};

bool is_identifier(std::string_view s) {
  // The casts matter because the character functions are undefined for negative char values, which
  // non-ASCII bytes can have.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

TypeDescription wrap(TypeDescription::Kind kind, TypeDescription inner) {
  TypeDescription t;
  t.kind = kind;
  t.inner = std::make_shared<const TypeDescription>(std::move(inner));
  return t;
}

}  // namespace

bool TypeDescription::operator==(const TypeDescription& o) const {
  if (kind != o.kind || name != o.name) return false;
  // Without an inner type on one side, the two are equal just when the other has none either.
  // Otherwise content decides, not the address.
  if (!inner || !o.inner) return !inner && !o.inner;
  return *inner == *o.inner;
}

bool is_primitive_name(std::string_view name) {
  for (auto p : kPrimitives)
    if (p == name) return true;
  return false;
}

Result<TypeDescription> parse_type_notation(std::string_view notation) {
  std::string_view s = trim_ascii_space(notation);
  // Suffixes are tried before the map prefix, so "map string to u32[]" loses its "[]" first and
  // becomes a list of maps.
  if (s.ends_with("| null")) {
    auto inner = parse_type_notation(s.substr(0, s.size() - 6));
    if (!inner) return inner;
    return wrap(TypeDescription::Kind::optional, std::move(*inner));
  }
  if (s.ends_with("[]")) {
    auto inner = parse_type_notation(s.substr(0, s.size() - 2));
    if (!inner) return inner;
    return wrap(TypeDescription::Kind::list, std::move(*inner));
  }
  if (s.starts_with("map string to ")) {
    auto inner = parse_type_notation(s.substr(14));
    if (!inner) return inner;
    return wrap(TypeDescription::Kind::map, std::move(*inner));
  }
  TypeDescription t;
  // Has to precede the identifier test, which "null" would pass as a named type. The kind is still
  // the default, unit.
  if (s == "null") return t;
  if (!is_identifier(s)) return fail(fmt::format("invalid type notation \"{}\"", notation));
  // An identifier that is no primitive is taken as a reference, without looking it up.
  t.kind = is_primitive_name(s) ? TypeDescription::Kind::primitive : TypeDescription::Kind::named;
  t.name = std::string(s);
  return t;
}

std::string to_notation(const TypeDescription& t) {
  switch (t.kind) {
    case TypeDescription::Kind::primitive:
    case TypeDescription::Kind::named: return t.name;
    case TypeDescription::Kind::optional: return to_notation(*t.inner) + " | null";
    case TypeDescription::Kind::list: return to_notation(*t.inner) + "[]";
    case TypeDescription::Kind::map: return "map string to " + to_notation(*t.inner);
    case TypeDescription::Kind::unit: return "null";
  }
  return "null";
}

OrderedJson to_json(const TypeDescription& t) {
  switch (t.kind) {
    case TypeDescription::Kind::primitive: return OrderedJson{{"primitive", t.name}};
    case TypeDescription::Kind::named: return OrderedJson{{"reference", t.name}};
    case TypeDescription::Kind::optional: return OrderedJson{{"optional", to_json(*t.inner)}};
    case TypeDescription::Kind::list: return OrderedJson{{"list", to_json(*t.inner)}};
    case TypeDescription::Kind::map: return OrderedJson{{"map", to_json(*t.inner)}};
    case TypeDescription::Kind::unit: return OrderedJson{{"unit", nullptr}};
  }
  return nullptr;
}

}  // namespace vorsaline::ipc
