#pragma once
// Writes XML property lists for tests with libplist, from a JSON description: an object is a
// dictionary, an array an array, a string a string, a boolean a boolean, an integer an integer and
// a fractional number a real. {"$date": S} is a date S seconds after 2001-01-01, {"$data": "..."}
// the bytes of the text. A string holding JSON text is written as that string.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <plist/plist.h>

#include "src/base/json_util.h"

namespace vorsaline::testing {

inline plist_t plist_node(const Json& d) {
  if (d.is_object() && d.size() == 1 && d.contains("$date")) return plist_new_date(d["$date"].get<std::int32_t>(), 0);
  if (d.is_object() && d.size() == 1 && d.contains("$data")) {
    const auto& bytes = d["$data"].get_ref<const std::string&>();
    return plist_new_data(bytes.data(), bytes.size());
  }
  if (d.is_object()) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : d.items()) plist_dict_set_item(dict, key.c_str(), plist_node(value));
    return dict;
  }
  if (d.is_array()) {
    plist_t array = plist_new_array();
    for (const auto& value : d) plist_array_append_item(array, plist_node(value));
    return array;
  }
  if (d.is_string()) return plist_new_string(d.get_ref<const std::string&>().c_str());
  if (d.is_boolean()) return plist_new_bool(d.get<bool>() ? 1 : 0);
  if (d.is_number_unsigned()) return plist_new_uint(d.get<std::uint64_t>());
  if (d.is_number_integer()) return plist_new_uint(static_cast<std::uint64_t>(d.get<std::int64_t>()));
  return plist_new_real(d.get<double>());
}

// The description as XML property-list text.
inline std::string plist_xml(const Json& description) {
  plist_t root = plist_node(description);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string out(xml, length);
  plist_to_xml_free(xml);
  plist_free(root);
  return out;
}

}  // namespace vorsaline::testing
