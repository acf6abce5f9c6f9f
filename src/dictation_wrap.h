#pragma once
// Dictation wraps: text put before and after a live take (a time stamp, the take's length, its word
// count, the application's name, fixed words), from the first entry of the settings' list whose
// conditions the take meets. The stamp key and the overlay's stamp chip override the list for one
// take: "skip" puts nothing around it, "force" the first entry with text whatever the conditions
// say. Templates are rendered by a small token language of our own; a time format is checked
// against the POSIX strftime conversions before it reaches strftime, since an unknown conversion is
// undefined there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/focused_text.h"
#include "src/settings/app_settings.h"
#include "src/transcription_coordinator.h"

namespace vorsaline::dictation_wrap {

inline constexpr std::string_view kTarget = "keffa_app_lib::dictation_wrap";

// Entries past the first 20, and template characters past the first 2000, are never looked at; the
// list's setter refuses more.
inline constexpr std::size_t kMaxEntries = 20;
inline constexpr std::size_t kMaxTemplateCharacters = 2000;
// A time format of this many characters or more is refused.
inline constexpr std::size_t kMaxFormatCharacters = 65;

// What the HUD's stamp chip or the Flip Stamp key asked for this one take.
enum class OverrideTextEdit : std::uint8_t {
  auto_ = 0,  // The settings decide.
  skip = 1,   // No text around this take, whatever the settings say.
  force = 2,  // This take gets text even though the settings would add none: the first entry with
              // text, its conditions and the switch set aside.
};

// "auto", "skip" or "force": the page's form and the payload of `stamp-override`.
std::string_view override_name(OverrideTextEdit value);
// "Auto", "Skip" or "Force", as log lines print it.
std::string_view override_log_name(OverrideTextEdit value);
// The overlay notice a flip shows while nothing records: "stamp_auto_next", ...
std::string_view next_take_notice(OverrideTextEdit value);

// The override of the take in progress, one byte that every thread reads and writes atomically.
class StampOverride {
 public:
  OverrideTextEdit load() const;
  void store(OverrideTextEdit value);
  // The value, leaving auto behind: the text stage of a live take takes it.
  OverrideTextEdit take();
  void reset() { store(OverrideTextEdit::auto_); }

 private:
  std::atomic<std::uint8_t> byte_{0};
};

// The numbers of a take that the conditions and the tokens use.
struct TakeMeasure {
  std::uint32_t words = 0;       // word segments (UAX #29) holding a letter or a digit
  std::uint32_t characters = 0;  // extended grapheme clusters (UAX #29)
};
TakeMeasure measure_take(std::string_view text);

// Whole seconds from start to stop; a span that runs backwards counts as 0.
std::uint32_t whole_seconds(const transcription_coordinator::LocalDateTime& start,
                            const transcription_coordinator::LocalDateTime& stop);

struct WrapContext {
  transcription_coordinator::LocalDateTime start;
  transcription_coordinator::LocalDateTime stop;
  TakeMeasure measure;
  std::uint32_t seconds = 0;
  std::optional<std::string> app_name;  // of the application in front
};

enum class TemplateIssueKind { unknown_token, bad_time_format };
struct TemplateIssue {
  TemplateIssueKind kind = TemplateIssueKind::unknown_token;
  std::string token;  // as typed, braces included
  bool operator==(const TemplateIssue&) const = default;
};
std::string_view issue_kind_name(TemplateIssueKind kind);

struct Rendered {
  std::string text;
  std::vector<TemplateIssue> issues;
};

// Renders one template: {start} and {end} (or {stop}) with an optional strftime format after a
// colon, {duration}, {words}, {characters}, {app}; "{{" and "}}" are braces. Whatever cannot be
// read is written back as typed and reported.
Rendered wrap_take(std::string_view template_text, const WrapContext& context);

// The date-time in the format ("%Y-%m-%d %H:%M:%S" when none); nothing for an empty format, one of
// kMaxFormatCharacters or more, or one with a conversion that POSIX strftime does not define.
std::optional<std::string> format_stamp(const transcription_coordinator::LocalDateTime& at,
                                        const std::optional<std::string_view>& format);

// Whether one of the entry's application lines names the application: its name or its class,
// letter case of ASCII aside, with a trailing ".app" left out.
bool app_matches(const std::vector<std::string>& apps, const focused_text::FrontmostApp& app);

// The entry of a live take, or none.
const settings::DictationWrap* choose_entry(OverrideTextEdit override_value,
                                            const std::vector<settings::DictationWrap>& wraps, bool enabled,
                                            const std::optional<focused_text::FrontmostApp>& app,
                                            const TakeMeasure& measure, std::uint32_t seconds);

// Whether an entry would go around a take in this application, its minimums aside.
bool stamp_would_apply(const std::vector<settings::DictationWrap>& wraps, bool enabled,
                       const std::optional<focused_text::FrontmostApp>& app);

// Whether a take of these numbers meets the entry's three minimums.
bool meets_minimums(const settings::DictationWrap& wrap, const TakeMeasure& measure, std::uint32_t seconds);

// The opposite of what the settings would do for the application in front, or back to auto; logged
// and sent to the page as `stamp-override`.
OverrideTextEdit flip_stamp(StampOverride& override_value, const settings::AppSettings& settings,
                            const std::optional<focused_text::FrontmostApp>& app,
                            const std::function<void(std::string_view event, const Json& payload)>& emit);

// The limits of the stored list: at most 20 entries (tested first), at most 2000 characters on a side.
Status check_limits(const std::vector<settings::DictationWrap>& wraps);

// One entry on a sample take that started `seconds` ago and stopped now, measured and rendered as a
// dictation is, with "Text Editor" standing for the application in front.
struct WrapPreview {
  std::string before;
  std::string after;
  std::vector<TemplateIssue> issues;
  bool applies = false;
};
WrapPreview preview_dictation_wrap(const settings::DictationWrap& wrap, std::string_view sample, std::uint32_t seconds,
                                   const Clock& clock);
Json to_json(const WrapPreview& preview);

}  // namespace vorsaline::dictation_wrap
