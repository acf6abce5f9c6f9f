#pragma once
// The shell's view of the compiled-in front end: the app scheme serves each embedded file by its
// exact path with its content type and the content-security policy; the grants come from the
// window configuration.
#include "src/app/front_end.h"

namespace vorsaline::web {

app::FrontEnd embedded_front_end();

// The answer of the app scheme for one path: the file, or 404 for a path that is not embedded
// (500 when its stored data is damaged).
platform::SchemeReply serve_embedded(std::string_view path);

}  // namespace vorsaline::web
