/*
 * Picks the wraps entry that goes around a take and renders its two templates. measure_take counts
 * the take's words and characters, choose_entry weighs those numbers, the length and the
 * application in front against the list, and wrap_take turns one side into text plus a list of
 * tokens it could not read. Choosing and rendering keep no state. The one shared value is the
 * atomic byte in StampOverride, which flip_stamp sets and take() reads and clears. The preview
 * measures and renders a sample with the same functions.
 */
#include "src/dictation_wrap.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::dictation_wrap {
namespace {

using settings::DictationWrap;
using settings::WrapApps;
using transcription_coordinator::LocalDateTime;

constexpr std::string_view kDefaultFormat = "%Y-%m-%d %H:%M:%S";
// The conversions POSIX defines for strftime; anything else after a "%" is refused.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
// A "{" opens a token only when its "}" comes within this many bytes.
constexpr std::size_t kTokenReach = 96;
constexpr std::string_view kSampleApp = "Text Editor";

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) text::next_code_point(text, i);
  return n;
}

// 1 and 2 are skip and force; every other byte counts as auto.
OverrideTextEdit from_byte(std::uint8_t byte) {
  if (byte == 1) return OverrideTextEdit::skip;
  if (byte == 2) return OverrideTextEdit::force;
  return OverrideTextEdit::auto_;
}

bool has_text(const DictationWrap& wrap) { return !wrap.before.empty() || !wrap.after.empty(); }

// With no known application, `only` fails and `except` passes, since nothing shows that the take
// is in a listed one. An empty list therefore blocks every take under `only` and none under
// `except`.
bool passes_filter(const DictationWrap& wrap, const std::optional<focused_text::FrontmostApp>& app) {
  switch (wrap.apps_mode) {
    case WrapApps::any: return true;
    case WrapApps::only: return app && app_matches(wrap.apps, *app);
    case WrapApps::except: return !app || !app_matches(wrap.apps, *app);
  }
  return false;
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The segments of the text by one of ICU's boundary rules, as byte ranges; each one goes to `visit`.
template <typename Visit>
void for_each_segment(std::string_view text, UBreakIteratorType type, Visit&& visit) {
  if (text.empty()) return;
  // Both open calls share this status. ICU calls do nothing once it holds a failure, so one check
  // covers the two, and a failure ends the walk with no segment visited.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakCloser> breaks(ubrk_open(type, "", nullptr, 0, &status));
  if (U_FAILURE(status)) return;
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return;
  // Over a UTF-8 UText the boundaries are byte offsets, so they cut the view directly. Each
  // segment starts where the last one ended, which leaves no byte out.
  std::int32_t start = ubrk_first(breaks.get());
  for (std::int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; start = end, end = ubrk_next(breaks.get()))
    visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool holds_letter_or_digit(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size();)
    if (text::is_alphanumeric(text::next_code_point(segment, i))) return true;
  return false;
}

// At most kMaxTemplateCharacters characters; line breaks become line feeds, and control characters
// other than tab and line feed go.
std::string clean_template(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t read = 0; i < raw.size() && read < kMaxTemplateCharacters; ++read) {
    const char32_t c = text::next_code_point(raw, i);
    if (c == U'\r') {
      // A "\r\n" pair gives one line feed but counts as two characters, because the limit counts
      // what is read and not what is kept.
      if (i < raw.size() && raw[i] == '\n' && read + 1 < kMaxTemplateCharacters) {
        ++i;
        ++read;
      }
      out.push_back('\n');
    } else if (c == U'\t' || c == U'\n') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 32 && (c < 127 || c > 159)) {
      text::append_utf8(out, c);
    }
  }
  return out;
}

std::string duration_text(std::uint32_t seconds) {
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// One token's text, or none when it is to stay as typed (with the issue's kind).
std::optional<std::string> render_token(std::string_view content, const WrapContext& context,
                                        TemplateIssueKind& issue) {
  // Only the first colon splits, so a format may hold colons itself: "start:%H:%M" becomes the
  // name "start" and the format "%H:%M".
  const auto colon = content.find(':');
  const std::string name = ascii_lower(trim_unicode_space(content.substr(0, colon)));
  std::optional<std::string_view> format;
  // Unlike the name, the format is kept as typed, spaces included. A colon with nothing after it
  // gives an empty format, which format_stamp refuses, and not the default one.
  if (colon != std::string_view::npos) format = content.substr(colon + 1);
  issue = TemplateIssueKind::unknown_token;
  if (name == "start" || name == "end" || name == "stop") {
    auto stamp = format_stamp(name == "start" ? context.start : context.stop, format);
    if (!stamp) issue = TemplateIssueKind::bad_time_format;
    return stamp;
  }
  if (format) return std::nullopt;
  if (name == "duration") return duration_text(context.seconds);
  if (name == "words") return std::to_string(context.measure.words);
  if (name == "characters") return std::to_string(context.measure.characters);
  // An unknown application renders as nothing and is not reported as an issue.
  if (name == "app") return context.app_name.value_or("");
  return std::nullopt;
}

}  // namespace

std::string_view override_name(OverrideTextEdit value) {
  switch (value) {
    case OverrideTextEdit::skip: return "skip";
    case OverrideTextEdit::force: return "force";
    case OverrideTextEdit::auto_: break;
  }
  return "auto";
}

std::string_view override_log_name(OverrideTextEdit value) {
  switch (value) {
    case OverrideTextEdit::skip: return "Skip";
    case OverrideTextEdit::force: return "Force";
    case OverrideTextEdit::auto_: break;
  }
  return "Auto";
}

std::string_view next_take_notice(OverrideTextEdit value) {
  switch (value) {
    case OverrideTextEdit::skip: return "stamp_skip_next";
    case OverrideTextEdit::force: return "stamp_force_next";
    case OverrideTextEdit::auto_: break;
  }
  return "stamp_auto_next";
}

OverrideTextEdit StampOverride::load() const { return from_byte(byte_.load(std::memory_order_acquire)); }

void StampOverride::store(OverrideTextEdit value) {
  byte_.store(static_cast<std::uint8_t>(value), std::memory_order_release);
}

// Reading and clearing are one exchange, so of two threads taking at once only one gets the
// override and the other finds auto.
OverrideTextEdit StampOverride::take() { return from_byte(byte_.exchange(0, std::memory_order_acq_rel)); }

// Word segments are filtered but grapheme clusters are not, so spaces and punctuation count as
// characters: "Hi, you" measures 2 words and 7 characters.
TakeMeasure measure_take(std::string_view text) {
  TakeMeasure m;
  for_each_segment(text, UBRK_WORD, [&](std::string_view word) {
    if (holds_letter_or_digit(word)) ++m.words;
  });
  for_each_segment(text, UBRK_CHARACTER, [&](std::string_view) { ++m.characters; });
  return m;
}

// Subtracts the UTC instants, so a change of zone offset during the take does not alter its
// length. The cast drops fractions (1.9 s gives 1), and a span too long for 32 bits is capped
// instead of wrapping.
std::uint32_t whole_seconds(const LocalDateTime& start, const LocalDateTime& stop) {
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(stop.utc - start.utc).count();
  if (span <= 0) return 0;
  return span > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(span);
}

std::string_view issue_kind_name(TemplateIssueKind kind) {
  return kind == TemplateIssueKind::bad_time_format ? "bad_time_format" : "unknown_token";
}

// Goes through the cleaned template once, from left to right. Text that a token produced is not
// scanned again, so an application name holding braces comes out unchanged.
Rendered wrap_take(std::string_view template_text, const WrapContext& context) {
  const std::string s = clean_template(template_text);
  Rendered out;
  for (std::size_t i = 0; i < s.size();) {
    // Has to come before the token test, or the inner part of "{{start}}" would render as a token.
    // This way it gives "{start}".
    if (s.compare(i, 2, "{{") == 0 || s.compare(i, 2, "}}") == 0) {
      out.text.push_back(s[i]);
      i += 2;
      continue;
    }
    if (s[i] != '{') {
      out.text.push_back(s[i++]);
      continue;
    }
    std::size_t close = std::string::npos;
    for (std::size_t j = i + 1; j < s.size() && j <= i + kTokenReach; ++j) {
      // A line feed or a second "{" turns this brace into plain text, so in "{a {start}" the later
      // token still renders.
      if (s[j] == '\n' || s[j] == '{') break;
      if (s[j] == '}') {
        close = j;
        break;
      }
    }
    if (close == std::string::npos) {
      out.text.push_back('{');
      ++i;
      continue;
    }
    const std::string_view token = std::string_view(s).substr(i, close - i + 1);
    TemplateIssueKind issue{};
    if (auto text = render_token(token.substr(1, token.size() - 2), context, issue)) {
      out.text += *text;
    } else {
      out.text += token;
      out.issues.push_back({issue, std::string(token)});
    }
    i = close + 1;
  }
  return out;
}

std::optional<std::string> format_stamp(const LocalDateTime& at, const std::optional<std::string_view>& format) {
  const std::string_view f = format.value_or(kDefaultFormat);
  if (f.empty() || scalar_count(f) >= kMaxFormatCharacters) return std::nullopt;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    // Steps onto the conversion's letter, so "%%" is taken as one pair. A "%" at the end is
    // refused, as are "%-d" and "%Ey", whose next character is not in the list.
    if (++i == f.size() || kConversions.find(f[i]) == std::string_view::npos) return std::nullopt;
  }
  const auto utc = std::chrono::floor<std::chrono::seconds>(at.utc.time_since_epoch()).count();
  // With the offset added first, gmtime_r returns local wall-clock fields without using the
  // process's own zone: 12:00 UTC with an offset of 7200 gives 14:00.
  const std::time_t local_seconds = static_cast<std::time_t>(utc + at.utc_offset_seconds);
  std::tm tm{};
  if (!gmtime_r(&local_seconds, &tm)) return std::nullopt;
  // %z and %Z read the offset and the zone's name from the record.
  tm.tm_gmtoff = at.utc_offset_seconds;
  tm.tm_zone = "";
  const std::time_t utc_seconds = static_cast<std::time_t>(utc);
  // The process's zone lends its name only if its offset at that instant equals the stamp's.
  // Otherwise %Z prints nothing.
  if (std::tm zone{}; localtime_r(&utc_seconds, &zone) && zone.tm_gmtoff == at.utc_offset_seconds && zone.tm_zone)
    tm.tm_zone = zone.tm_zone;
  // 64 characters of conversions fit many times over.
  std::string out(8192, '\0');
  const std::string fmt_text(f);
  // strftime returns the length written, without the terminator, and the buffer is cut to it. A
  // length of 0, as for "%Z" with no zone name, gives an empty stamp and not a refusal.
  out.resize(std::strftime(out.data(), out.size(), fmt_text.c_str(), &tm));
  return out;
}

// Compares whole names, not parts of them: the line " Editor.app " matches an application named
// "editor" but not one named "editor two".
bool app_matches(const std::vector<std::string>& apps, const focused_text::FrontmostApp& app) {
  const std::string name = ascii_lower(trim_unicode_space(app.name));
  const std::string bundle = ascii_lower(app.bundle_id);
  for (const auto& line : apps) {
    std::string_view t = trim_unicode_space(line);
    if (t.ends_with(".app") || t.ends_with(".APP")) t = trim_unicode_space(t.substr(0, t.size() - 4));
    if (t.empty()) continue;
    const std::string key = ascii_lower(t);
    if ((!name.empty() && key == name) || (!bundle.empty() && key == bundle)) return true;
  }
  return false;
}

bool meets_minimums(const DictationWrap& wrap, const TakeMeasure& measure, std::uint32_t seconds) {
  return measure.words >= wrap.min_words && measure.characters >= wrap.min_characters && seconds >= wrap.min_seconds;
}

// The result points into `wraps`, so it is valid only while that list is alive and unchanged.
const DictationWrap* choose_entry(OverrideTextEdit override_value, const std::vector<DictationWrap>& wraps,
                                  bool enabled, const std::optional<focused_text::FrontmostApp>& app,
                                  const TakeMeasure& measure, std::uint32_t seconds) {
  const std::size_t count = std::min(wraps.size(), kMaxEntries);
  const auto first = [&](auto&& fits) -> const DictationWrap* {
    for (std::size_t i = 0; i < count; ++i)
      if (fits(wraps[i])) return &wraps[i];
    return nullptr;
  };
  switch (override_value) {
    case OverrideTextEdit::skip: return nullptr;
    case OverrideTextEdit::auto_:
      if (!enabled) return nullptr;
      return first([&](const DictationWrap& w) {
        return w.enabled && has_text(w) && passes_filter(w, app) && meets_minimums(w, measure, seconds);
      });
    case OverrideTextEdit::force:
      // Three passes over the list, each looser than the last: first the application filter is
      // dropped, then the entry's own enabled flag. A later entry that fits the application thus
      // beats an earlier one that does not. The minimums are not tested in any pass.
      if (auto* w = first([&](const DictationWrap& w) { return w.enabled && has_text(w) && passes_filter(w, app); }))
        return w;
      if (auto* w = first([](const DictationWrap& w) { return w.enabled && has_text(w); })) return w;
      return first([](const DictationWrap& w) { return has_text(w); });
  }
  return nullptr;
}

// Repeats the automatic conditions of choose_entry apart from the minimums, so the two have to
// change together. After a true answer, a take that is too short still gets no text.
bool stamp_would_apply(const std::vector<DictationWrap>& wraps, bool enabled,
                       const std::optional<focused_text::FrontmostApp>& app) {
  if (!enabled) return false;
  const std::size_t count = std::min(wraps.size(), kMaxEntries);
  for (std::size_t i = 0; i < count; ++i)
    if (wraps[i].enabled && has_text(wraps[i]) && passes_filter(wraps[i], app)) return true;
  return false;
}

// From skip or force it goes back to auto, so a second flip undoes the first. The new value is
// stored before it is logged and sent out.
OverrideTextEdit flip_stamp(StampOverride& override_value, const settings::AppSettings& settings,
                            const std::optional<focused_text::FrontmostApp>& app,
                            const std::function<void(std::string_view, const Json&)>& emit) {
  const bool would_apply = stamp_would_apply(settings.dictation_wraps, settings.dictation_wraps_enabled, app);
  OverrideTextEdit next = OverrideTextEdit::auto_;
  if (override_value.load() == OverrideTextEdit::auto_)
    next = would_apply ? OverrideTextEdit::skip : OverrideTextEdit::force;
  override_value.store(next);
  log::info(kTarget, "[stamp] this take: {}", override_log_name(next));
  if (emit) emit("stamp-override", Json(std::string(override_name(next))));
  return next;
}

// Counts characters in the same unit that clean_template cuts by, so a template that passes here
// is not shortened there. Exactly 20 entries and exactly 2000 characters pass.
Status check_limits(const std::vector<DictationWrap>& wraps) {
  if (wraps.size() > kMaxEntries) return fail(fmt::format("At most {} entries", kMaxEntries));
  for (const auto& w : wraps)
    for (const std::string* side : {&w.before, &w.after})
      if (scalar_count(*side) > kMaxTemplateCharacters)
        return fail(fmt::format("At most {} characters on each side", kMaxTemplateCharacters));
  return {};
}

WrapPreview preview_dictation_wrap(const DictationWrap& wrap, std::string_view sample, std::uint32_t seconds,
                                   const Clock& clock) {
  const auto now = clock.now();
  WrapContext context;
  context.stop = transcription_coordinator::local_time_of(clock, now);
  context.start = transcription_coordinator::local_time_of(clock, now - std::chrono::seconds(seconds));
  context.measure = measure_take(sample);
  context.seconds = seconds;
  context.app_name = std::string(kSampleApp);
  auto before = wrap_take(wrap.before, context);
  auto after = wrap_take(wrap.after, context);
  // `applies` reflects the three minimums alone. The entry's enabled flag and application filter
  // have no say in it.
  WrapPreview preview{std::move(before.text), std::move(after.text), std::move(before.issues),
                      meets_minimums(wrap, context.measure, seconds)};
  for (auto& issue : after.issues) preview.issues.push_back(std::move(issue));
  return preview;
}

Json to_json(const WrapPreview& preview) {
  Json issues = Json::array();
  for (const auto& issue : preview.issues)
    issues.push_back(Json{{"kind", std::string(issue_kind_name(issue.kind))}, {"token", issue.token}});
  return Json{{"before", preview.before}, {"after", preview.after}, {"issues", std::move(issues)},
              {"applies", preview.applies}};
}

}  // namespace vorsaline::dictation_wrap
