#include "src/focused_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::focused_text {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::focused_text";

using std::chrono::milliseconds;
constexpr milliseconds kTextProbeLimit{250};
constexpr milliseconds kFactsLimit{50};

// Application classes (WM_CLASS) of password managers.
constexpr std::array<std::string_view, 3> kPasswordManagers = {"keepassxc", "bitwarden", "1password"};

// Application classes of file managers, where a focused list is no place for text.
constexpr std::array<std::string_view, 7> kFileManagers = {"org.gnome.nautilus", "nautilus", "thunar", "nemo",
                                                            "dolphin", "pcmanfm", "caja"};

// AT-SPI roles that take typed text even when they report no caret.
constexpr std::array<std::string_view, 4> kTextRoles = {"text", "entry", "password text", "combo box"};

// AT-SPI roles of controls that never take typed text.
constexpr std::array<std::string_view, 20> kNotTextRoles = {
    "push button",   "toggle button", "slider",        "menu",         "menu bar",    "menu item",
    "check menu item", "radio menu item", "tool bar",  "image",        "icon",        "check box",
    "radio button",  "page tab list", "page tab",      "color chooser", "scroll bar", "progress bar",
    "spin button",   "desktop icon"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string last_characters(std::string_view utf8, std::size_t count) {
  std::u32string all = text::to_u32(utf8);
  if (all.size() <= count) return std::string(utf8);
  return text::to_utf8(std::u32string_view(all).substr(all.size() - count));
}

// A field's whole text, when it is not too long to read.
std::optional<std::string> whole_value(platform::AccessibleElement& element) {
  auto count = element.character_count();
  if (!count || *count < 0 || static_cast<std::size_t>(*count) > kMaxFieldValue) return std::nullopt;
  auto value = element.text(0, *count, kMaxFieldValue * 4);
  if (!value || text::count_code_points(*value) > kMaxFieldValue) return std::nullopt;
  return value;
}

std::optional<Rect> plausible_or_none(std::optional<Rect> rect) {
  if (rect && plausible(*rect)) return rect;
  return std::nullopt;
}

}  // namespace

bool plausible(const Rect& r) {
  for (double v : {r.x, r.y, r.width, r.height})
    if (!std::isfinite(v)) return false;
  if (r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0) return false;
  return std::abs(r.x) < 100000 && std::abs(r.y) < 100000 && r.width >= 0 && r.height >= 4 && r.height <= 10000;
}

std::string PasteTarget::debug() const {
  switch (kind) {
    case Kind::Text:
      return "Text";
    case Kind::NotText:
      return fmt::format("NotText({})", description);
    case Kind::Unknown:
      break;
  }
  return "Unknown";
}

std::string FocusFacts::debug() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? fmt::format("Some(\"{}\")", *s) : std::string("None"); };
  return fmt::format("FocusFacts {{ role: {}, has_caret: {}, inside_web_content: {}, frontmost_bundle: {} }}", opt(role),
                     has_caret, inside_web_content, opt(frontmost_bundle));
}

Probes::Probes(platform::FrontmostApp& front, platform::Accessibility& accessibility, platform::KeyboardGrab* grab,
               const Clock& clock)
    : front_(front), accessibility_(accessibility), grab_(grab), clock_(clock) {}

std::optional<FrontmostApp> Probes::frontmost_app() {
  auto process = front_.frontmost_process();
  if (!process || !process->bundle_id) return std::nullopt;
  // X has no display name of its own for an application; the class is what the desktop shows.
  return FrontmostApp{*process->bundle_id, *process->bundle_id};
}

std::optional<FrontmostProcess> Probes::frontmost_process() { return front_.frontmost_process(); }

bool Probes::is_password_manager(const std::optional<std::string>& bundle_id) {
  if (!bundle_id) return false;
  const std::string lower = ascii_lower(*bundle_id);
  return std::any_of(kPasswordManagers.begin(), kPasswordManagers.end(),
                     [&](std::string_view prefix) { return lower.rfind(prefix, 0) == 0; });
}

std::shared_ptr<platform::AccessibleElement> Probes::find_focused(std::int32_t pid, milliseconds limit) {
  auto element = accessibility_.focused_element(pid, limit);
  if (!element && pid != 0) element = accessibility_.focused_element(0, limit);
  return element;
}

std::shared_ptr<platform::AccessibleElement> Probes::focused_element() {
  if (!accessibility_.reachable()) return nullptr;
  auto process = frontmost_process();
  if (process && is_password_manager(process->bundle_id)) return nullptr;
  auto element = find_focused(process ? process->pid : 0, kTextProbeLimit);
  if (!element || element->is_password()) return nullptr;
  return element;
}

std::optional<std::string> Probes::field_context(std::size_t window) {
  auto element = focused_element();
  if (!element) return std::nullopt;
  if (auto selection = element->selection()) {
    const long location = selection->start;
    const long start = std::max(location - static_cast<long>(window), 0L);
    auto before = element->text(start, location, window * 4);
    if (before && text::count_code_points(*before) <= window) return before;
  }
  return whole_value(*element);
}

std::optional<std::string> Probes::field_context_for_prompt(bool read) {
  if (!read || secure_input_enabled()) return std::nullopt;
  auto context = field_context(kPromptWindow);
  if (!context) return std::nullopt;
  std::string text(trim_unicode_space(*context));
  if (text.empty()) return std::nullopt;
  if (text::count_code_points(text) > kPromptContext) text = std::string(trim_start_unicode_space(last_characters(text, kPromptContext)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<FieldSnapshot> Probes::focused_field_snapshot() {
  auto element = focused_element();
  if (!element) return std::nullopt;
  auto value = whole_value(*element);
  if (!value) return std::nullopt;
  FieldSnapshot snapshot;
  snapshot.value = std::move(*value);
  snapshot.role = element->role();
  snapshot.frame = plausible_or_none(element->frame());
  if (auto process = frontmost_process()) snapshot.pid = process->pid;
  return snapshot;
}

SelectedText Probes::selected_text() {
  auto element = focused_element();
  if (!element) return {};
  auto selection = element->selection();
  if (!selection) return {};
  const long length = selection->end - selection->start;
  if (length <= 0) return {};
  if (static_cast<std::size_t>(length) > kMaxSelection) return {SelectedText::Kind::TooLong, {}};
  auto text = element->text(selection->start, selection->end, kMaxSelection * 4);
  if (!text) return {};
  if (text::count_code_points(*text) > kMaxSelection) return {SelectedText::Kind::TooLong, {}};
  if (is_unicode_blank(*text)) return {};
  return {SelectedText::Kind::Text, std::move(*text)};
}

CaretBounds Probes::caret_bounds(platform::AccessibleElement& element) {
  if (auto selection = element.selection()) {
    const long location = std::max(selection->start, 0L);
    for (auto [start, length] : {std::pair{location, 0L}, std::pair{location, 1L}, std::pair{std::max(location - 1, 0L), 1L}}) {
      if (auto rect = plausible_or_none(element.range_bounds(start, length))) return {CaretBounds::Kind::Caret, *rect};
    }
  }
  if (auto frame = plausible_or_none(element.frame())) return {CaretBounds::Kind::Field, *frame};
  return {};
}

InsertionSelect Probes::select_previous_insertion(std::size_t window, const std::string& previous) {
  using Kind = InsertionSelect::Kind;
  auto element = focused_element();
  if (!element) return {};
  auto selection = element->selection();
  if (!selection) return {};
  if (selection->end != selection->start) return {Kind::SelectionPresent};
  const long location = selection->start;
  const long start = std::max(location - static_cast<long>(window), 0L);
  if (location - start <= 0) return {Kind::NotFound};
  auto before = element->text(start, location, static_cast<std::size_t>(location - start) * 4);
  if (!before) return {};
  const std::u32string text = text::to_u32(*before);
  if (text.size() > static_cast<std::size_t>(location - start)) return {};

  std::u32string whole = text::to_u32(previous);
  std::u32string stripped = whole;
  while (!stripped.empty() && stripped.back() == U' ') stripped.pop_back();
  if (is_unicode_blank(text::to_utf8(stripped))) return {Kind::NotFound};
  auto ends_with = [&](const std::u32string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  const std::u32string* match = ends_with(whole) ? &whole : ends_with(stripped) ? &stripped : nullptr;
  if (!match) return {Kind::NotFound};
  const long count = static_cast<long>(match->size());
  const long new_start = location - count;
  if (new_start < 0) return {Kind::NotFound};
  const std::string selected_words = text::to_utf8(*match);

  if (!element->set_selection(new_start, location)) return {Kind::SelectFailed};
  const platform::TextSelection wanted{new_start, location};
  bool confirmed = false;
  for (auto wait : {0, 30, 60, 90}) {
    if (wait > 0) clock_.sleep_for(milliseconds(wait));
    if (element->selection() == wanted) {
      confirmed = true;
      break;
    }
  }
  if (confirmed && element->text(new_start, location, selected_words.size()) == selected_words)
    return {Kind::Selected, count, new_start};
  element->set_selection(location, location);
  return {Kind::SelectFailed};
}

bool Probes::wait_for_caret_at(long location) {
  auto element = focused_element();
  if (!element) return false;
  for (auto wait : {20, 40, 80, 160}) {
    clock_.sleep_for(milliseconds(wait));
    if (element->selection() == platform::TextSelection{location, location}) return true;
  }
  return false;
}

PasteTarget judge_paste_target(const std::optional<std::string>& frontmost_class, platform::AccessibleElement* element,
                               const std::optional<std::string>& role, bool has_caret) {
  FocusFacts facts;
  facts.frontmost_bundle = frontmost_class;
  if (element) {
    facts.role = role;
    facts.has_caret = has_caret;
    facts.inside_web_content = facts.role == "document web";
  }
  PasteTarget target;
  const std::string role_name = facts.role.value_or("");
  const bool text = facts.has_caret || contains(kTextRoles, role_name);
  if (text) {
    target.kind = PasteTarget::Kind::Text;
  } else if (facts.frontmost_bundle && contains(kFileManagers, ascii_lower(*facts.frontmost_bundle))) {
    target = {PasteTarget::Kind::NotText, fmt::format("file manager, focus on {}", facts.role.value_or("nothing"))};
  } else if (contains(kNotTextRoles, role_name)) {
    target = {PasteTarget::Kind::NotText, role_name};
  }
  // The walk up the tree costs two calls per ancestor: only a "not text" is changed by it.
  const bool logged = log::enabled(log::Level::debug, kTarget);
  if (element && !facts.inside_web_content && (logged || target.kind == PasteTarget::Kind::NotText))
    facts.inside_web_content = element->inside_web_content();
  if (!text && facts.inside_web_content) target = {};
  if (logged) log::debug(kTarget, "[paste-target] {} from {}", target.debug(), facts.debug());
  return target;
}

PasteTarget Probes::focus_facts() {
  if (!accessibility_.reachable()) return {};
  const auto process = frontmost_process();
  auto element = find_focused(process ? process->pid : 0, kFactsLimit);
  std::optional<std::string> role;
  bool has_caret = false;
  if (element) {
    role = element->role();
    has_caret = element->selection().has_value();
  }
  return judge_paste_target(process ? process->bundle_id : std::nullopt, element.get(), role, has_caret);
}

SecureInputFacts Probes::password_field() {
  SecureInputFacts facts;
  if (!accessibility_.reachable()) return facts;
  auto process = frontmost_process();
  auto element = find_focused(process ? process->pid : 0, kTextProbeLimit);
  if (element && element->is_password()) {
    facts.password_field = true;
    if (process) facts.field_pid = process->pid;
  }
  return facts;
}

SecureInputFacts Probes::secure_input() {
  SecureInputFacts facts = password_field();
  facts.keyboard_grabbed = grab_ && grab_->held_by_other_client();
  return facts;
}

}  // namespace vorsaline::focused_text
