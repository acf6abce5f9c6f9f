/*
 * Opens an OpenCC converter for the named configuration, converts the text in one call and
 * releases both C objects.
 */
#include "src/audio_toolkit/text/chinese_script.h"

#include <opencc/opencc.h>

namespace vorsaline::text {

Result<std::string> convert_chinese_script(std::string_view text, std::string_view configuration) {
  const std::string file = std::string(configuration) + ".json";
  opencc_t converter = opencc_open(file.c_str());
  if (converter == reinterpret_cast<opencc_t>(-1)) return fail(opencc_error());
  char* converted = opencc_convert_utf8(converter, text.data(), text.size());
  // opencc_error is read before the converter is closed; the converted text replaces this failure
  // when there is one.
  Result<std::string> result = fail(opencc_error());
  if (converted) {
    result = std::string(converted);
    opencc_convert_utf8_free(converted);
  }
  opencc_close(converter);
  return result;
}

}  // namespace vorsaline::text
