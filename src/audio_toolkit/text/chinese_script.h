#pragma once
// Chinese text from one script into the other with OpenCC and the configurations it installs
// ("tw2sp": Traditional as written in Taiwan to Simplified with mainland phrases; "s2tw": Simplified
// to Traditional as written in Taiwan). A converter is made for each call: only a Chinese take needs
// one, and nothing is kept between takes.
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline::text {

// The converted text; the error is OpenCC's when the configuration cannot be loaded or the text
// cannot be converted.
Result<std::string> convert_chinese_script(std::string_view text, std::string_view configuration);

}  // namespace vorsaline::text
