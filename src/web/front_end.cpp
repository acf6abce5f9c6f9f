/*
 * Turns a requested path into a complete reply by looking up, unpacking and typing an embedded
 * asset, and bundles that function with the window grants into the table of callbacks the shell
 * uses.
 */
#include "src/web/front_end.h"

#include "src/base/logging.h"
#include "src/web/app_config.h"
#include "src/web/embedded_assets.h"

namespace vorsaline::web {

platform::SchemeReply serve_embedded(std::string_view path) {
  platform::SchemeReply reply;
  // Set before the lookup, so the 404 and 500 replies carry these headers too.
  reply.headers = {{"Content-Security-Policy", std::string(content_security_policy())},
                   {"X-Content-Type-Options", "nosniff"}};
  // The index page is the window's "/" too.
  const EmbeddedAsset* asset = find_asset(path == "/" ? std::string_view("/index.html") : path);
  if (!asset) {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "Not found";
    return reply;
  }
  auto bytes = unpack(*asset);
  if (!bytes) {
    log::error("keffa_app_lib", "cannot serve {}: {}", path, bytes.error());
    reply.status = 500;
    reply.content_type = "text/plain";
    reply.body = "Damaged asset";
    return reply;
  }
  // The type comes from the asset's own path: a request for "/" has no extension, but its asset
  // "/index.html" gives text/html.
  reply.content_type = std::string(content_type_for(asset->path));
  reply.body = std::move(*bytes);
  return reply;
}

app::FrontEnd embedded_front_end() {
  app::FrontEnd f;
  f.app_scheme = std::string(generate_context().app_scheme);
  f.recordings_scheme = std::string(generate_context().recordings_scheme);
  f.serve = serve_embedded;
  f.page_of = [](std::string_view label) -> std::optional<std::string> {
    const WindowGrant* w = find_window(label);
    if (!w) return std::nullopt;
    // Pages are configured without the leading slash that asset paths start with, so "index.html"
    // becomes "/index.html".
    return "/" + std::string(w->page);
  };
  f.may_call = may_call;
  f.may_use_shell = may_use_shell;
  f.may_emit = may_emit;
  f.may_receive = may_receive;
  return f;
}

}  // namespace vorsaline::web
