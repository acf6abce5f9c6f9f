/*
 * Answers every permission question from one lazily built configuration whose views point into the
 * generated tables. A check finds the window's grant by label, picks one of its four name lists
 * and searches that list for the exact name, so an unknown label and an unlisted name both give
 * false.
 */
#include "src/web/app_config.h"

#include <algorithm>

#include "src/app_info.h"

namespace vorsaline::web {

namespace generated {
extern const WindowGrant kWindows[];
extern const std::size_t kWindowCount;
extern const std::string_view kProductName, kMainBinaryName, kIdentifier, kAppScheme, kRecordingsScheme;
}  // namespace generated

const AppConfig& generate_context() {
  // Built on the first call and shared by all later ones, so the grant pointers find_window
  // returns stay valid until the program ends.
  static const AppConfig config{generated::kProductName,
                                generated::kMainBinaryName,
                                app_version(),
                                generated::kIdentifier,
                                generated::kAppScheme,
                                generated::kRecordingsScheme,
                                std::span(generated::kWindows, generated::kWindowCount)};
  return config;
}

const WindowGrant* find_window(std::string_view label) {
  for (const auto& w : generate_context().windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {
bool granted(std::string_view label, std::span<const std::string_view> WindowGrant::*set, std::string_view name) {
  const WindowGrant* w = find_window(label);
  // The search halves the list, so it must be sorted by byte value: a name out of order could be
  // refused although it is listed. The null test comes first because w is dereferenced after it.
  return w != nullptr && std::binary_search((w->*set).begin(), (w->*set).end(), name);
}
}  // namespace

bool may_call(std::string_view label, std::string_view command) { return granted(label, &WindowGrant::commands, command); }
bool may_use_shell(std::string_view label, std::string_view facility) { return granted(label, &WindowGrant::shell, facility); }
bool may_emit(std::string_view label, std::string_view event) { return granted(label, &WindowGrant::emits, event); }
bool may_receive(std::string_view label, std::string_view event) { return granted(label, &WindowGrant::listens, event); }

}  // namespace vorsaline::web
