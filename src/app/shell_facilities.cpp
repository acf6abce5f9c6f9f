/*
 * Registers handlers on the App, each given the calling window's label, the page's JSON arguments
 * and a shared reply channel that it resolves or rejects. Simple requests are answered before the
 * handler returns, while the dialog handlers pass the reply into a callback that answers with the
 * user's choice. Missing or mistyped arguments turn into empty texts and false flags instead of
 * errors. The log sink and the `live_logs` handler meet in one flag on the App, which the handler
 * sets and the sink reads.
 */
#include "src/app/shell_facilities.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "src/app/core_commands.h"
#include "src/app_info.h"

namespace vorsaline::app {
namespace {

using Reply = std::shared_ptr<ipc::ReplyChannel>;

// A missing key, a null and a number all read as an empty text, so callers cannot tell them from a
// text that was sent empty.
std::string text_of(const Json& args, const char* key) {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}
// Just a JSON true counts; the text "true" and the number 1 both give false.
bool flag_of(const Json& args, const char* key) {
  return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

platform::FileDialog dialog_of(const Json& args, bool save) {
  platform::FileDialog d;
  d.save = save;
  d.title = text_of(args, "title");
  // A save dialog yields one file path, so both flags stay off there whatever the page sent.
  d.directory = !save && flag_of(args, "directory");
  d.multiple = !save && flag_of(args, "multiple");
  if (auto p = text_of(args, "defaultPath"); !p.empty()) d.default_path = p;
  if (args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      // Malformed parts are dropped without failing the request:
      // {"name":"Audio","extensions":["wav",3]} becomes the filter Audio with wav alone.
      if (!f.is_object()) continue;
      platform::FileFilter filter{text_of(f, "name"), {}};
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

int level_number(log::Level level) {
  switch (level) {
    case log::Level::trace: return 1;
    case log::Level::debug: return 2;
    case log::Level::info: return 3;
    case log::Level::warn: return 4;
    default: return 5;
  }
}

}  // namespace

// The sink keeps a reference to the App, which must therefore outlive it.
std::shared_ptr<log::Sink> make_live_log_sink(App& app, std::shared_ptr<const LogOutputLevels> levels) {
  return make_page_sink(std::move(levels), [&app](const log::Record& record) {
    // Read again for each record, so the switch takes effect from the next one; records arriving
    // while it is off are not kept for later.
    if (!app.live_logs()) return;
    app.events().emit_to("main", "log://log", Json{{"level", level_number(record.level)}, {"message", record.message}});
  });
}

bool may_open_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset and the search goes on.
    if (!value || !*value) continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    // This ends the search: with LC_ALL=C.UTF-8 the cut leaves "C", and the answer is none even if
    // LANG names a language.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return locale;
  }
  return std::nullopt;
}

void register_shell_facilities(App& app) {
  app.add_facility("dialog_open", [](App& a, std::string_view label, const Json& args, Reply reply) {
    auto dialog = dialog_of(args, false);
    // Copied out because the callback may run after this handler has returned and its local dialog
    // is gone.
    bool multiple = dialog.multiple;
    a.shell().choose_files(label, dialog, [reply, multiple](std::vector<std::string> paths) {
      // Cancelling gives null. With `multiple` the page gets a list even for a single file,
      // otherwise a plain text.
      if (paths.empty()) reply->resolve(nullptr);
      else if (multiple) reply->resolve(Json(paths));
      else reply->resolve(Json(paths.front()));
    });
  });
  app.add_facility("dialog_save", [](App& a, std::string_view label, const Json& args, Reply reply) {
    a.shell().choose_files(label, dialog_of(args, true), [reply](std::vector<std::string> paths) {
      reply->resolve(paths.empty() ? Json(nullptr) : Json(paths.front()));
    });
  });
  app.add_facility("dialog_ask", [](App& a, std::string_view label, const Json& args, Reply reply) {
    a.shell().ask(label, text_of(args, "title"), text_of(args, "message"), [reply](bool yes) { reply->resolve(yes); });
  });
  app.add_facility("open_url", [](App& a, std::string_view, const Json& args, Reply reply) {
    std::string url = text_of(args, "url");
    if (!may_open_url(url)) {
      reply->reject("Only web and mail addresses can be opened");
      return;
    }
    if (auto st = a.shell().open_uri(url); !st) reply->reject("Failed to open the address: " + st.error());
    else reply->resolve(nullptr);
  });
  app.add_facility("app_version", [](App&, std::string_view, const Json&, Reply reply) {
    reply->resolve(std::string(app_version()));
  });
  // This build has no update endpoint, so a check can find nothing to install.
  app.add_facility("update_check", [](App&, std::string_view, const Json&, Reply reply) {
    reply->reject(std::string(kUpdatesNotAvailable));
  });
  app.add_facility("os_info", [](App&, std::string_view, const Json&, Reply reply) {
    // Zeroed first, so the fields read as empty texts should uname fail.
    utsname u{};
    ::uname(&u);
    auto locale = system_locale();
    reply->resolve(Json{{"platform", "linux"},
                        {"version", u.release},
                        {"arch", u.machine},
                        {"locale", locale ? Json(*locale) : Json(nullptr)}});
  });
  // The Debug section's live-log panel, on while it is shown; only the main window may ask.
  app.add_facility("live_logs", [](App& a, std::string_view label, const Json& args, Reply reply) {
    if (label != "main") {
      reply->reject("Live logs are only for the main window");
      return;
    }
    // A missing or non-boolean `on` switches the stream off.
    a.set_live_logs(flag_of(args, "on"));
    reply->resolve(nullptr);
  });
  // The settings window marks what it cannot reach yet instead of offering it.
  app.add_facility("available_commands", [](App& a, std::string_view, const Json&, Reply reply) {
    reply->resolve(Json(commands_with_body(a.dispatcher())));
  });
}

}  // namespace vorsaline::app
