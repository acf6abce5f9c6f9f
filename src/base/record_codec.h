#pragma once
// The JSON codec of every stored or sent record. Each record type has one field table (fields in
// declared order, with stored name, doc comment, whether it is required, and how its value is read,
// written and described); each choice type has one name table. The same tables drive reading,
// writing and the type description from which the page's bindings are generated, so a field is
// never spelt twice.
//
// Reading rules: a record comes from a JSON object (members matched by exact name, unknown ones
// skipped, missing ones taking the record's missing-member defaults, required ones failing) or from
// a JSON array holding the fields in declared order. Integers must be JSON integers in range; floats
// take any number. Error texts name what was found and what was expected; a string found where
// something else was wanted is described by its length only, never by its content, because these
// texts reach the log and the value may be a key.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"

namespace vorsaline::codec {

// ---- Error texts -------------------------------------------------------------------------------

// What a JSON value is, for an error text: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string of 9 bytes", "sequence", "map".
std::string describe_found(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
// "unknown variant `{text}`, expected one of `a`, `b`, ..." (a choice name is not a secret, and the
// text is the one that was compared).
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted);

// ---- Type descriptions -------------------------------------------------------------------------

// A type as a field or argument refers to it: a scalar, a nullable/list/map of an inner type, or a
// reference to a named type registered in the collection.
struct TypeExpr {
  enum class Kind { boolean, u16, u32, u64, i64, f32, f64, text, nullable, list, map, named };
  Kind kind = Kind::text;
  std::string name;             // of a named type
  std::vector<TypeExpr> inner;  // one element: the inner type of nullable, list, map (its values)

  static TypeExpr scalar(Kind k) { return TypeExpr{k, {}, {}}; }
  static TypeExpr nullable_of(TypeExpr t) { return TypeExpr{Kind::nullable, {}, {std::move(t)}}; }
  static TypeExpr list_of(TypeExpr t) { return TypeExpr{Kind::list, {}, {std::move(t)}}; }
  static TypeExpr map_of(TypeExpr t) { return TypeExpr{Kind::map, {}, {std::move(t)}}; }
  static TypeExpr named_ref(std::string n) { return TypeExpr{Kind::named, std::move(n), {}}; }
  bool operator==(const TypeExpr&) const = default;
};

struct FieldDescription {
  std::string name;
  std::string doc;
  TypeExpr type;
  bool required = false;  // a stored object must hold it
};

struct VariantDescription {
  std::string name;
  std::string doc;
  std::vector<FieldDescription> fields;  // a variant with a payload: its named fields
};

struct TypeDescription {
  enum class Form { record, choice, alias };
  std::string name;
  std::string doc;
  Form form = Form::record;
  std::vector<FieldDescription> fields;      // record
  std::vector<VariantDescription> variants;  // choice: stored names in declared order, externally tagged
  std::vector<TypeExpr> aliased;             // alias: one element
};

// The named types of one export, in the order they were first referred to. Each name is built once.
class TypeCollection {
 public:
  const TypeDescription* find(std::string_view name) const;
  const std::vector<TypeDescription>& types() const { return types_; }

  // Registers the type under name unless present, building it with build(*this) (which may refer to
  // further types); answers the reference to it.
  template <typename Build>
  TypeExpr reference(std::string_view name, Build&& build) {
    if (!find(name)) {
      std::size_t slot = types_.size();
      types_.push_back(TypeDescription{std::string(name), {}, {}, {}, {}, {}});  // claims the name first
      TypeDescription built = build(*this);
      built.name = std::string(name);
      types_[slot] = std::move(built);
    }
    return TypeExpr::named_ref(std::string(name));
  }

 private:
  std::vector<TypeDescription> types_;
};

// ---- Value codecs ------------------------------------------------------------------------------

// Codec<T> reads a T from JSON, writes it, and describes its type. Scalars, optional, vector and
// string-keyed map are defined here; choice types and records join through their tables below.
template <typename T, typename = void>
struct Codec;

template <>
struct Codec<bool> {
  static Result<bool> read(const Json& v);
  static OrderedJson write(bool v) { return OrderedJson(v); }
  static TypeExpr describe(TypeCollection&) { return TypeExpr::scalar(TypeExpr::Kind::boolean); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Json& v);
  static OrderedJson write(const std::string& v) { return OrderedJson(v); }
  static TypeExpr describe(TypeCollection&) { return TypeExpr::scalar(TypeExpr::Kind::text); }
};

// Unsigned integers within [0, max]; the name ("u16", "u32", "u64") is the expectation text.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Json& v, std::string_view name);
Result<double> read_number(const Json& v, std::string_view name);

template <typename U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct Codec<U> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
  }
  static Result<U> read(const Json& v) {
    auto n = read_unsigned(v, std::numeric_limits<U>::max(), name());
    if (!n) return fail(n.error());
    return static_cast<U>(*n);
  }
  static OrderedJson write(U v) { return OrderedJson(static_cast<std::uint64_t>(v)); }
  static TypeExpr describe(TypeCollection&) {
    if constexpr (sizeof(U) == 2) return TypeExpr::scalar(TypeExpr::Kind::u16);
    else if constexpr (sizeof(U) == 4) return TypeExpr::scalar(TypeExpr::Kind::u32);
    else return TypeExpr::scalar(TypeExpr::Kind::u64);
  }
};

template <>
struct Codec<std::int64_t> {
  static Result<std::int64_t> read(const Json& v) { return read_signed(v, "i64"); }
  static OrderedJson write(std::int64_t v) { return OrderedJson(v); }
  static TypeExpr describe(TypeCollection&) { return TypeExpr::scalar(TypeExpr::Kind::i64); }
};

// An f32 is written as the shortest decimal that reads back as the same f32 (0.1, not
// 0.10000000149011612); a whole value keeps its decimal point (1.0).
OrderedJson write_f32(float v);

template <>
struct Codec<float> {
  static Result<float> read(const Json& v);
  static OrderedJson write(float v) { return write_f32(v); }
  static TypeExpr describe(TypeCollection&) { return TypeExpr::scalar(TypeExpr::Kind::f32); }
};

template <>
struct Codec<double> {
  static Result<double> read(const Json& v) { return read_number(v, "f64"); }
  static OrderedJson write(double v) { return OrderedJson(v); }
  static TypeExpr describe(TypeCollection&) { return TypeExpr::scalar(TypeExpr::Kind::f64); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static OrderedJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OrderedJson(nullptr); }
  static TypeExpr describe(TypeCollection& c) { return TypeExpr::nullable_of(Codec<T>::describe(c)); }
};

// A list fails as a whole at its first element that fails.
template <typename T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = Codec<T>::read(element);
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
  static TypeExpr describe(TypeCollection& c) { return TypeExpr::list_of(Codec<T>::describe(c)); }
};

// A map keyed by text; it fails as a whole at its first value that fails.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      auto item = Codec<T>::read(element);
      if (!item) return fail(item.error());
      out.insert_or_assign(key, std::move(*item));
    }
    return out;
  }
  static OrderedJson write(const std::map<std::string, T>& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, item] : v) out[key] = Codec<T>::write(item);
    return out;
  }
  static TypeExpr describe(TypeCollection& c) { return TypeExpr::map_of(Codec<T>::describe(c)); }
};

// ---- Choice types ------------------------------------------------------------------------------

template <typename E>
struct ChoiceName {
  std::string_view name;
  E value;
  std::string_view doc = {};
  bool alias = false;  // read as value, never written or described (an older stored name)
};

template <typename E>
struct ChoiceTable {
  std::string_view type_name;
  std::string_view doc;
  std::vector<ChoiceName<E>> names;      // declared order; an alias sits where it is listed as accepted
  Result<E> (*reader)(const Json&) = nullptr;  // a type with reading rules of its own, else the common ones

  std::vector<std::string_view> accepted() const {
    std::vector<std::string_view> out;
    for (const auto& n : names) out.push_back(n.name);
    return out;
  }
  std::string_view name_of(E value) const {
    for (const auto& n : names)
      if (!n.alias && n.value == value) return n.name;
    return {};
  }
  std::optional<E> find(std::string_view name) const {
    for (const auto& n : names)
      if (n.name == name) return n.value;
    return std::nullopt;
  }
};

// A choice type E joins the codec by declaring, in its own namespace,
//   const codec::ChoiceTable<E>& choice_table(std::type_identity<E>);
template <typename E>
concept Choice = std::is_enum_v<E> && requires { choice_table(std::type_identity<E>{}); };

template <Choice E>
const ChoiceTable<E>& table_of() {
  return choice_table(std::type_identity<E>{});
}

// The common reading rules: a string naming the value, or an object with exactly that one member
// whose value is null. Names compare byte for byte.
Result<std::string> read_choice_name(const Json& v);

template <Choice E>
Result<E> read_choice(const Json& v) {
  const auto& t = table_of<E>();
  if (t.reader) return t.reader(v);
  auto name = read_choice_name(v);
  if (!name) return fail(name.error());
  if (auto value = t.find(*name)) return *value;
  auto accepted = t.accepted();
  return fail(unknown_variant(*name, accepted));
}

template <Choice E>
struct Codec<E> {
  static Result<E> read(const Json& v) { return read_choice<E>(v); }
  static OrderedJson write(E v) { return OrderedJson(std::string(table_of<E>().name_of(v))); }
  static TypeExpr describe(TypeCollection& c) {
    const auto& t = table_of<E>();
    return c.reference(t.type_name, [&t](TypeCollection&) {
      TypeDescription d;
      d.doc = std::string(t.doc);
      d.form = TypeDescription::Form::choice;
      for (const auto& n : t.names)
        if (!n.alias) d.variants.push_back({std::string(n.name), std::string(n.doc), {}});
      return d;
    });
  }
};

// ---- Records -----------------------------------------------------------------------------------

template <typename R>
struct FieldEntry {
  std::string_view name;
  std::string_view doc;
  bool required = false;
  Status (*read)(const Json&, R&) = nullptr;
  OrderedJson (*write)(const R&) = nullptr;
  TypeExpr (*describe)(TypeCollection&) = nullptr;
};

enum class Presence { defaulted, required };

template <typename>
struct member_traits;
template <typename C, typename T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

// One field table row for the member Member, read and written by FieldCodec (by default the codec
// of the member's type; a field with reading rules of its own names its own codec).
template <auto Member, typename FieldCodec = Codec<typename member_traits<decltype(Member)>::type>>
FieldEntry<typename member_traits<decltype(Member)>::record> field(std::string_view name, std::string_view doc = {},
                                                                  Presence presence = Presence::defaulted) {
  using R = typename member_traits<decltype(Member)>::record;
  return FieldEntry<R>{
      name,
      doc,
      presence == Presence::required,
      [](const Json& v, R& r) -> Status {
        auto value = FieldCodec::read(v);
        if (!value) return fail(value.error());
        r.*Member = std::move(*value);
        return {};
      },
      [](const R& r) -> OrderedJson { return FieldCodec::write(r.*Member); },
      [](TypeCollection& c) -> TypeExpr { return FieldCodec::describe(c); },
  };
}

template <typename R>
class RecordTable {
 public:
  // missing_defaults gives the record whose members stand for every member a stored object lacks.
  RecordTable(std::string_view type_name, std::string_view doc, R (*missing_defaults)(), std::vector<FieldEntry<R>> fields)
      : type_name_(type_name), doc_(doc), missing_defaults_(missing_defaults), fields_(std::move(fields)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
  }

  std::string_view type_name() const { return type_name_; }
  std::string_view doc() const { return doc_; }
  const std::vector<FieldEntry<R>>& fields() const { return fields_; }
  R missing_defaults() const { return missing_defaults_(); }
  const FieldEntry<R>* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &fields_[it->second];
  }
  std::optional<std::size_t> index_of(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string_view type_name_;
  std::string_view doc_;
  R (*missing_defaults_)();
  std::vector<FieldEntry<R>> fields_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// A record type R joins the codec by declaring, in its own namespace,
//   const codec::RecordTable<R>& record_table(std::type_identity<R>);
template <typename R>
concept Record = std::is_class_v<R> && requires { record_table(std::type_identity<R>{}); };

template <Record R>
const RecordTable<R>& table_of() {
  return record_table(std::type_identity<R>{});
}

// "struct X with N elements": what an array too short for the required fields was measured against.
template <Record R>
std::string record_length_expectation(const RecordTable<R>& t) {
  return "struct " + std::string(t.type_name()) + " with " + std::to_string(t.fields().size()) + " elements";
}

template <Record R>
Result<R> read_record(const Json& v) {
  const auto& t = table_of<R>();
  const auto& fields = t.fields();
  if (v.is_object()) {
    R out = t.missing_defaults();
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : v.items()) {
      auto index = t.index_of(key);
      if (!index) continue;
      if (auto st = fields[*index].read(member, out); !st) return fail(st.error());
      seen[*index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
    return out;
  }
  if (v.is_array()) {
    R out = t.missing_defaults();
    std::size_t n = std::min(v.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i)
      if (auto st = fields[i].read(v[i], out); !st) return fail(st.error());
    for (std::size_t i = n; i < fields.size(); ++i)
      if (fields[i].required) return fail(invalid_length(v.size(), record_length_expectation(t)));
    if (v.size() > fields.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return fail(invalid_type(v, "struct " + std::string(t.type_name())));
}

// Reads one member into an existing record by its stored name; a name that no field has is
// skipped. The settings store uses it to salvage a record field by field.
template <Record R>
Status read_field(R& record, std::string_view name, const Json& v) {
  const auto* f = table_of<R>().find(name);
  if (!f) return {};
  return f->read(v, record);
}

// Every field, in declared order.
template <Record R>
OrderedJson write_record(const R& record) {
  OrderedJson out = OrderedJson::object();
  for (const auto& f : table_of<R>().fields()) out[std::string(f.name)] = f.write(record);
  return out;
}

// The record's fields in declared order, describing the types they refer to into c; also the
// payload of a choice variant that carries the record.
template <Record R>
std::vector<FieldDescription> describe_fields(TypeCollection& c) {
  std::vector<FieldDescription> out;
  for (const auto& f : table_of<R>().fields())
    out.push_back({std::string(f.name), std::string(f.doc), f.describe(c), f.required});
  return out;
}

template <Record R>
TypeExpr describe_record(TypeCollection& c) {
  const auto& t = table_of<R>();
  return c.reference(t.type_name(), [&t](TypeCollection& inner) {
    TypeDescription d;
    d.doc = std::string(t.doc());
    d.form = TypeDescription::Form::record;
    d.fields = describe_fields<R>(inner);
    return d;
  });
}

template <Record R>
struct Codec<R> {
  static Result<R> read(const Json& v) { return read_record<R>(v); }
  static OrderedJson write(const R& v) { return write_record(v); }
  static TypeExpr describe(TypeCollection& c) { return describe_record<R>(c); }
};

// The same document with every object's members in ascending byte order of their names (the form
// the settings store keeps).
Json to_sorted(const OrderedJson& doc);

}  // namespace vorsaline::codec
