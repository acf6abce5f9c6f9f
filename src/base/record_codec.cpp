/*
 * Holds the parts of the codec that need no template: the error wording, the scalar readers, the
 * reading of a choice's name and the copy into sorted member order. The templates in the header
 * call the readers for each value and pass their failures up unchanged, so a message worded here
 * is what the caller of a whole record sees. Readers check the JSON kind before extracting,
 * because extracting the wrong kind from a Json throws. Apart from the type lookup, which reads
 * its own collection, the functions work on their arguments alone.
 */
#include "src/base/record_codec.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace vorsaline::codec {
namespace {

// Shortest text that reads back as the same double, keeping a decimal point on whole values.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // A whole value such as 5.0 may format as "5" and would read like an integer in an error, so
  // ".0" is added. Text with an exponent, such as "1e+20", and nan or inf stay as they are.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      // Never the content: a key map stored as a bare string would otherwise print the key.
      return fmt::format("string of {} {}", value.get_ref<const std::string&>().size(),
                         value.get_ref<const std::string&>().size() == 1 ? "byte" : "bytes");
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// For a value of the wrong JSON kind; invalid_value is for the right kind with content that is not
// allowed. For a u16, "5" in quotes is an invalid type and 70000 an invalid value.
std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string list;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", accepted[i]);
  }
  // With a single accepted name the words "one of" are left out.
  if (accepted.size() == 1) return fmt::format("unknown variant `{}`, expected {}", text, list);
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

// Answers null for an unknown name. The pointer goes into the vector, so registering a further
// type may invalidate it.
const TypeDescription* TypeCollection::find(std::string_view name) const {
  for (const auto& t : types_)
    if (t.name == name) return &t;
  return nullptr;
}

Result<bool> Codec<bool>::read(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> Codec<std::string>::read(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Codec<U> passes its type's largest value as max and narrows the answer afterwards, which loses
// nothing because of the check here. A float is refused even when whole: 5.0 is an invalid type.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {  // a signed integer held by a value built in memory, or a negative one
    auto n = v.get<std::int64_t>();
    // The sign is tested first, since the cast would turn -1 into the largest 64-bit value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, name));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(v, name));
}

Result<std::int64_t> read_signed(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so ordinary positive numbers arrive
    // here. 9223372036854775807 still fits; one more is refused rather than wrapped to a negative
    // number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(invalid_value(v, name));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, name));
}

Result<double> read_number(const Json& v, std::string_view name) {
  if (!v.is_number()) return fail(invalid_type(v, name));
  // Integers are accepted too and converted, so one beyond 2^53 may be rounded.
  return v.get<double>();
}

Result<float> Codec<float>::read(const Json& v) {
  auto n = read_number(v, "f32");
  if (!n) return fail(n.error());
  return static_cast<float>(*n);
}

OrderedJson write_f32(float v) {
  // Infinity and nan have no decimal form to shorten, so they are only widened; the JSON library
  // writes such a value out as null.
  if (!std::isfinite(v)) return OrderedJson(static_cast<double>(v));
  // fmt gives the shortest text that reads back as this float; as a double it prints the same way.
  std::string text = fmt::format("{}", v);
  return OrderedJson(std::strtod(text.c_str(), nullptr));
}

// Both "fast" and {"fast": null} give the name fast. It is not checked against any table here;
// read_choice does that next.
Result<std::string> read_choice_name(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    // The size check comes first because the code below dereferences the first member, which an
    // empty object does not have.
    if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    // {"fast": 1} fails here with "invalid type: integer `1`, expected unit".
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
    return it.key();
  }
  return fail(invalid_type(v, "string or map"));
}

namespace {

// Rebuilds the document recursively, one call level per level of nesting. The sorting comes from
// Json itself, whose objects keep their members ordered by name; array elements stay in their
// order.
Json sorted_copy(const OrderedJson& doc) {
  switch (doc.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, value] : doc.items()) out[key] = sorted_copy(value);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& value : doc) out.push_back(sorted_copy(value));
      return out;
    }
    case OrderedJson::value_t::null:
      return nullptr;
    case OrderedJson::value_t::boolean:
      return doc.get<bool>();
    case OrderedJson::value_t::number_integer:
      // Signed, unsigned and floating numbers are copied through their own types, so 1.0 does not
      // become 1 and large unsigned values keep all their digits.
      return doc.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return doc.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return doc.get<double>();
    case OrderedJson::value_t::string:
      return doc.get<std::string>();
    case OrderedJson::value_t::binary:
      return Json::binary(doc.get_binary());
    case OrderedJson::value_t::discarded:
      break;
  }
  return Json(Json::value_t::discarded);
}

}  // namespace

Json to_sorted(const OrderedJson& doc) { return sorted_copy(doc); }

}  // namespace vorsaline::codec
