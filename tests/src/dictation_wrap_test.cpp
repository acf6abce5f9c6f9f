// Dictation wraps: the templates rendered for a fixed take (its start and stop in a fixed zone), the
// time formats, the application lines, the entry a take gets under each override, the flip, the
// stored list's limits and the settings page's preview.
#include "src/dictation_wrap.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "src/ipc/type_registry.h"
#include "src/transcription_coordinator.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::dictation_wrap {
namespace src_dictation_wrap_test {
namespace {

using namespace std::chrono_literals;
using settings::DictationWrap;
using settings::WrapApps;
using transcription_coordinator::LocalDateTime;

// 2024-03-05 14:05:09 at UTC+01:00.
LocalDateTime at(std::chrono::seconds after = 0s) {
  // Epoch second 1709643909 is 13:05:09 UTC, and the offset of 3600 seconds makes it 14:05:09
  // local. The offset travels in the value, so the expected strings hold in whatever zone the
  // tests run.
  return {Clock::Wall{} + std::chrono::seconds(1709643909) + after, 3600};
}

// The measure is fixed at 4 words and 19 characters whatever text is rendered, so `{words}` comes
// out as 4 throughout. Only the length and the app vary: 75 seconds puts the stop at 14:06:24.
// Pass std::nullopt for a take whose app is not known.
WrapContext take_of(std::uint32_t seconds, std::optional<std::string> app = "Gedit") {
  WrapContext c;
  c.start = at();
  c.stop = at(std::chrono::seconds(seconds));
  c.seconds = seconds;
  c.measure = {4, 19};
  c.app_name = std::move(app);
  return c;
}

TEST(DictationWrap, RendersTheTokensOfATemplate) {
  struct Case {
    std::string in;
    std::uint32_t seconds;
    std::string out;
    std::vector<TemplateIssue> issues;
  };
  // An issue quotes the whole token, braces included, as it stands in the template.
  const auto unknown = [](std::string t) { return TemplateIssue{TemplateIssueKind::unknown_token, std::move(t)}; };
  const auto bad = [](std::string t) { return TemplateIssue{TemplateIssueKind::bad_time_format, std::move(t)}; };
  // Token names ignore case and surrounding spaces, so `{ Stop }` and `{STOP:...}` both give the
  // end. A refused token stays in the output as written and adds one issue, in template order;
  // text that never counted as a token adds none. Doubled braces shrink to one and a lone brace
  // stays. For the 96-byte bound, 95 spaces plus `words` make 100 bytes and remain text, while 90
  // plus 5 make 95 and render as 4.
  const Case cases[] = {
      {"[{start:%H:%M}] ", 75, "[14:05] ", {}},
      {"{start}", 75, "2024-03-05 14:05:09", {}},
      {"{end} / {STOP:%H:%M:%S} / { Stop }", 75, "2024-03-05 14:06:24 / 14:06:24 / 2024-03-05 14:06:24", {}},
      {"{start:%z %%}", 0, "+0100 %", {}},
      {"{duration}", 75, "1:15", {}},
      {"{duration}", 3725, "1:02:05", {}},
      {"{duration}", 59, "0:59", {}},
      {"{duration}", 0, "0:00", {}},
      {" ({words} words, {characters} characters, in {app})", 5, " (4 words, 19 characters, in Gedit)", {}},
      {"{{start}} }} } {", 1, "{start} } } {", {}},
      {"{nope} and {start:} and {words:x}", 1, "{nope} and {start:} and {words:x}",
       {unknown("{nope}"), bad("{start:}"), unknown("{words:x}")}},
      // strftime conversions beyond POSIX, and a lone "%", are refused.
      {"{start:%s}{start:%Q}{start:%H%}", 1, "{start:%s}{start:%Q}{start:%H%}",
       {bad("{start:%s}"), bad("{start:%Q}"), bad("{start:%H%}")}},
      // A "{" whose "}" lies past a line break, another "{" or 96 bytes is text.
      {"{start\n}", 1, "{start\n}", {}},
      {"{{words}", 1, "{words}", {}},
      {"{a{words}", 1, "{a4", {}},
      {"{" + std::string(95, ' ') + "words}", 1, "{" + std::string(95, ' ') + "words}", {}},
      {"{" + std::string(90, ' ') + "words}", 1, "4", {}},
      // Line breaks become line feeds; other control characters go.
      {"a\r\nb\rc\td\x01\x7f" "e\u0085f", 1, "a\nb\nc\tdef", {}},
  };
  for (const auto& c : cases) {
    const auto r = wrap_take(c.in, take_of(c.seconds));
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.issues, c.issues) << c.in;
  }
  // With no app known, `{app}` renders as nothing; it is not left standing the way a mistyped
  // token is.
  EXPECT_EQ(wrap_take("in {app}.", take_of(1, std::nullopt)).text, "in .");
}

TEST(DictationWrap, ReadsNoMoreThanTheFirst2000CharactersOfATemplate) {
  const auto context = take_of(1);
  // The surplus is dropped without an issue or an error: 2500 characters go in, 2000 come out.
  EXPECT_EQ(wrap_take(std::string(2500, 'x'), context).text, std::string(2000, 'x'));
  // The cut falls inside the token, which is then text.
  EXPECT_EQ(wrap_take(std::string(1995, 'x') + "{words}", context).text, std::string(1995, 'x') + "{word");
  // Each é takes two bytes in UTF-8, so 2100 of them are cut to 2000 characters, which is 4000
  // bytes. A limit counted in bytes would leave only 2000.
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\u00e9";
  EXPECT_EQ(wrap_take(wide, context).text.size(), 4000u);
}

TEST(DictationWrap, TimeFormatsAreCheckedAndCapped) {
  // A format with no `%` is plain text and comes back unchanged, so this string tests the length
  // limit alone: 64 bytes pass, 65 give nothing.
  const std::string long_format(64, 'Y');
  EXPECT_EQ(format_stamp(at(), std::nullopt), "2024-03-05 14:05:09");
  EXPECT_EQ(format_stamp(at(), "%A %d %B %Y, %I:%M %p (%j)"), "Tuesday 05 March 2024, 02:05 PM (065)");
  EXPECT_EQ(format_stamp(at(), long_format), long_format);
  EXPECT_EQ(format_stamp(at(), long_format + "Y"), std::nullopt);
  // An empty format is refused, unlike an absent one, which selects the default layout above. So
  // are conversions that break off, widths, flags, the O modifier and letters that not every C
  // library knows. The result is then nothing at all, not a partly formatted stamp.
  for (const char* refused : {"", "%", "%E", "%Oy", "%5Y", "%-d", "%k", "%P", "%+"})
    EXPECT_EQ(format_stamp(at(), std::string_view(refused)), std::nullopt) << refused;
}

TEST(DictationWrap, MeasuresWordsAndGraphemes) {
  struct Case {
    const char* text;
    TakeMeasure measure;
  };
  // Punctuation standing alone is no word, so `--` and `...` add characters only, while an
  // apostrophe keeps `o'clock` whole. Characters are graphemes: in the last row e plus its accent,
  // the two-part flag and the thumb with a skin tone count once each, giving 4 + 1 + 1 + 1 + 1 =
  // 8.
  const Case cases[] = {
      {"Hello, world.", {2, 13}},
      {"It's 5 o'clock -- ok?", {4, 21}},
      {"...", {0, 3}},
      {"", {0, 0}},
      {"caf\u0065\u0301 \U0001F1E9\U0001F1EA \U0001F44D\U0001F3FD", {1, 8}},
  };
  for (const auto& c : cases) {
    // The two counts are compared apart, so a failure tells which of them is off.
    const auto m = measure_take(c.text);
    EXPECT_EQ(m.words, c.measure.words) << c.text;
    EXPECT_EQ(m.characters, c.measure.characters) << c.text;
  }
}

TEST(DictationWrap, AppLinesMatchTheNameOrTheClass) {
  const focused_text::FrontmostApp notes{"com.example.Notes", "Notes"};
  struct Case {
    std::vector<std::string> apps;
    focused_text::FrontmostApp app;
    bool matches;
  };
  // A line is trimmed and compared whole, so `Note` does not find Notes. Letter case is ignored
  // for ASCII only, hence the failing Äpfel row. The ending `.app` or `.APP` is dropped, but the
  // mixed `.App` is not. Lines that are blank, or blank once the ending is gone, match nothing,
  // not even an app whose own fields are empty.
  const Case cases[] = {
      {{"Notes.app"}, notes, true},
      {{" notes.APP "}, notes, true},
      {{"Notes.App"}, notes, false},
      {{"NOTES"}, {"notes", ""}, true},
      {{"COM.EXAMPLE.NOTES"}, notes, true},
      {{"", "  ", ".app"}, {"", ""}, false},
      {{"", "Gedit"}, {"org.gnome.gedit", " Gedit "}, true},
      {{"Äpfel"}, {"", "äpfel"}, false},
      {{"Note"}, notes, false},
  };
  // The failure message reads the first line of the list, so a row must hold at least one app
  // line.
  for (const auto& c : cases) EXPECT_EQ(app_matches(c.apps, c.app), c.matches) << c.apps.front() << " / " << c.app.name;
}

// Only `before` is filled, and the tests below use it to recognise which entry was picked.
// `after`, the minimum of characters and the minimum of seconds keep their defaults unless a test
// sets them.
DictationWrap entry(std::string before, bool enabled = true, WrapApps mode = WrapApps::any,
                    std::vector<std::string> apps = {}, std::uint32_t min_words = 0) {
  DictationWrap w;
  w.enabled = enabled;
  w.before = std::move(before);
  w.apps_mode = mode;
  w.apps = std::move(apps);
  w.min_words = min_words;
  return w;
}

TEST(DictationWrap, ChoosesTheEntryOfATake) {
  const std::optional<focused_text::FrontmostApp> gedit = focused_text::FrontmostApp{"Gedit", "Gedit"};
  const std::optional<focused_text::FrontmostApp> none;
  // Twenty entries without text can never be picked, so the 21st is the sole candidate. That it
  // still loses, even when forced, shows that the search ends after twenty entries rather than
  // after twenty usable ones.
  std::vector<DictationWrap> twenty_empty(20, entry(""));
  std::vector<DictationWrap> twenty_first = twenty_empty;
  twenty_first.push_back(entry("21st"));
  struct Case {
    const char* name;
    std::vector<DictationWrap> wraps;
    bool enabled;
    std::optional<focused_text::FrontmostApp> app;
    OverrideTextEdit override_value;
    const char* chosen;  // the chosen entry's `before`, none: nothing
  };
  const auto A = OverrideTextEdit::auto_, F = OverrideTextEdit::force, S = OverrideTextEdit::skip;
  // An automatic choice takes the first entry that has text and passes its switch, app filter and
  // minimums, provided the whole list is on. Force tries three rounds, each looser than the last:
  // entries that are on and fit the app, then entries that are on, then whatever has text. With no
  // app known, an `only` entry fails and an `except` entry passes.
  const Case cases[] = {
      {"a four-word take misses five words", {entry("five", true, WrapApps::any, {}, 5), entry("any")}, true, gedit, A,
       "any"},
      {"force sets the minimum aside", {entry("five", true, WrapApps::any, {}, 5)}, true, gedit, F, "five"},
      {"skip wraps nothing", {entry("any")}, true, gedit, S, nullptr},
      {"the list switched off", {entry("any")}, false, gedit, A, nullptr},
      {"the list switched off, forced", {entry("any")}, false, gedit, F, "any"},
      {"the 21st entry", twenty_first, true, gedit, A, nullptr},
      {"the 21st entry, forced", twenty_first, true, gedit, F, nullptr},
      {"an entry without text", {entry(""), entry("second")}, true, gedit, A, "second"},
      {"only, in front", {entry("only", true, WrapApps::only, {"gedit.app"})}, true, gedit, A, "only"},
      {"only, nothing in front", {entry("only", true, WrapApps::only, {"gedit"})}, true, none, A, nullptr},
      {"except, in front", {entry("except", true, WrapApps::except, {"Gedit"})}, true, gedit, A, nullptr},
      {"except, nothing in front", {entry("except", true, WrapApps::except, {"Gedit"})}, true, none, A, "except"},
      {"force takes the filter's pick first",
       {entry("off", false), entry("elsewhere", true, WrapApps::only, {"xterm"}), entry("here")}, true, gedit, F, "here"},
      {"force then takes the first one switched on",
       {entry("off", false), entry("elsewhere", true, WrapApps::only, {"xterm"})}, true, gedit, F, "elsewhere"},
      {"force then takes any with text", {entry("", true), entry("off", false)}, true, gedit, F, "off"},
  };
  for (const auto& c : cases) {
    // Each row is judged for the same take of 4 words, 19 characters and 3 seconds; a minimum of
    // five words therefore fails by one.
    const auto* chosen = choose_entry(c.override_value, c.wraps, c.enabled, c.app, {4, 19}, 3);
    // Rows that expect no entry stop here, because the checks below read through the pointer.
    if (!c.chosen) {
      EXPECT_EQ(chosen, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(chosen, nullptr) << c.name;
    EXPECT_EQ(chosen->before, c.chosen) << c.name;
  }
  // Minimums are inclusive and must all hold. 20 characters is one more than the take has; 19 is
  // met, but then 4 seconds is asked of a take of 3. Only the last call, with 4 seconds, meets
  // both. The list is a temporary, so the result is just compared with null and not kept.
  DictationWrap minimums = entry("m");
  minimums.min_characters = 20;
  EXPECT_EQ(choose_entry(A, {minimums}, true, gedit, {4, 19}, 3), nullptr);
  minimums.min_characters = 19;
  minimums.min_seconds = 4;
  EXPECT_EQ(choose_entry(A, {minimums}, true, gedit, {4, 19}, 3), nullptr);
  EXPECT_NE(choose_entry(A, {minimums}, true, gedit, {4, 19}, 4), nullptr);
}

TEST(DictationWrap, TheFlipGoesToTheOppositeOfTheSettingsAndBack) {
  settings::AppSettings s;
  s.dictation_wraps = {entry("[x] ", true, WrapApps::only, {"Gedit"})};
  const std::optional<focused_text::FrontmostApp> gedit = focused_text::FrontmostApp{"Gedit", "Gedit"};
  const std::optional<focused_text::FrontmostApp> xterm = focused_text::FrontmostApp{"XTerm", "XTerm"};
  // This is the baseline each flip is measured against. No take is passed in, so the answer rests
  // on the switch, the entries and the app in front.
  EXPECT_TRUE(stamp_would_apply(s.dictation_wraps, true, gedit));
  EXPECT_FALSE(stamp_would_apply(s.dictation_wraps, true, xterm));
  EXPECT_FALSE(stamp_would_apply(s.dictation_wraps, false, gedit));

  std::vector<std::string> events;
  const auto emit = [&](std::string_view event, const Json& payload) {
    // The payload must be a JSON string; get<std::string>() throws for another type, which fails
    // the test.
    events.push_back(std::string(event) + " " + payload.get<std::string>());
  };
  StampOverride override_value;
  // The capture has to exist before the first flip, or the lines checked at the end would be lost.
  transcription_test::LogCapture log;
  // From auto, a flip picks what the settings would not do: Gedit would get text, so skip. A
  // second flip returns to auto whatever was set. XTerm would get none, so there the flip gives
  // force.
  EXPECT_EQ(flip_stamp(override_value, s, gedit, emit), OverrideTextEdit::skip);
  EXPECT_EQ(override_value.load(), OverrideTextEdit::skip);
  EXPECT_EQ(flip_stamp(override_value, s, gedit, emit), OverrideTextEdit::auto_);
  EXPECT_EQ(flip_stamp(override_value, s, xterm, emit), OverrideTextEdit::force);
  // take() hands over the override and resets it to auto, so it serves one take only. It sends no
  // event, which is why four flips leave exactly four events below.
  EXPECT_EQ(override_value.take(), OverrideTextEdit::force);
  EXPECT_EQ(override_value.load(), OverrideTextEdit::auto_);
  // With the list switched off Gedit would get no text either, so the same flip now gives force
  // instead of skip.
  s.dictation_wraps_enabled = false;
  EXPECT_EQ(flip_stamp(override_value, s, gedit, emit), OverrideTextEdit::force);
  EXPECT_EQ(events, (std::vector<std::string>{"stamp-override skip", "stamp-override auto", "stamp-override force",
                                              "stamp-override force"}));
  EXPECT_TRUE(log.contains("[stamp] this take: Skip"));
  EXPECT_TRUE(log.contains("[stamp] this take: Auto"));
}

// The page's bindings describe the override the commands answer, variant by variant, under the
// names the commands send.
TEST(DictationWrap, TheOverrideCarriesItsDescriptionsToThePage) {
  const auto* type = ipc::ipc_types().find("Override");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->doc, "What the HUD's stamp chip or the Flip Stamp key asked for this one take.");
  const std::pair<OverrideTextEdit, std::string_view> variants[] = {
      {OverrideTextEdit::auto_, "the settings decide"},
      {OverrideTextEdit::skip, "no text around this take, whatever the settings say"},
      {OverrideTextEdit::force,
       "this take gets text even though the settings would add none: the first entry with text, its conditions and "
       "the switch set aside"},
  };
  // The sizes must agree before the loop, which indexes both lists with one counter.
  ASSERT_EQ(type->variants.size(), std::size(variants));
  for (std::size_t i = 0; i < std::size(variants); ++i) {
    EXPECT_EQ(type->variants[i].name, override_name(variants[i].first));
    EXPECT_EQ(type->variants[i].doc, variants[i].second) << type->variants[i].name;
  }
}

TEST(DictationWrap, TheStoredListKeepsItsLimits) {
  // 2000 times é is 4000 bytes but just 2000 characters, so `full` sits exactly on the limit on
  // both sides and must pass.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  DictationWrap full = entry(std::string(2000, 'x'));
  full.after = wide;
  DictationWrap too_long = entry("");
  too_long.after = std::string(2001, 'x');
  EXPECT_TRUE(check_limits({}));
  EXPECT_TRUE(check_limits(std::vector<DictationWrap>(20, full)));
  // The fault lies in the second entry and on its `after` side, so the check has to go past the
  // first entry and past `before`.
  EXPECT_EQ(check_limits({full, too_long}).error(), "At most 2000 characters on each side");
  // This list breaks both limits at once; the count is the one reported.
  auto twenty_one = std::vector<DictationWrap>(20, full);
  twenty_one.push_back(too_long);
  EXPECT_EQ(check_limits(twenty_one).error(), "At most 20 entries");
}

TEST(DictationWrap, ThePreviewMeasuresAndRendersASampleTake) {
  // The preview uses the process's local zone, so TZ is pinned to UTC and put back at the end. The
  // value is copied into a string because setenv may invalidate the pointer getenv returned. The
  // checks in between are all EXPECT, since an ASSERT would return early and leave UTC in place
  // for later tests.
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ManualClock clock;
  clock.set_wall(Clock::Wall{} + std::chrono::seconds(1709643909));

  // The clock's time, 13:05:09, is the end of the sample take, and its start lies 75 seconds
  // earlier at 13:03:54.
  DictationWrap wrap = entry("{start:%H:%M:%S}-{end:%H:%M:%S} {nope} ");
  wrap.after = " ({words}/{characters}, {duration}, {app}{start:%Q})";
  // The entry is off and limited to an empty list of apps, yet `applies` comes out true below: the
  // preview judges the minimums alone.
  wrap.enabled = false;
  wrap.apps_mode = WrapApps::only;
  wrap.min_words = 3;
  wrap.min_seconds = 75;
  const auto preview = preview_dictation_wrap(wrap, "One two, three.", 75, clock);
  EXPECT_EQ(preview.before, "13:03:54-13:05:09 {nope} ");
  EXPECT_EQ(preview.after, " (3/15, 1:15, Text Editor{start:%Q})");
  // Issues from `before` come first, then those from `after`.
  EXPECT_EQ(preview.issues, (std::vector<TemplateIssue>{{TemplateIssueKind::unknown_token, "{nope}"},
                                                        {TemplateIssueKind::bad_time_format, "{start:%Q}"}}));
  EXPECT_TRUE(preview.applies);
  EXPECT_EQ(to_json(preview)["issues"][1], (Json{{"kind", "bad_time_format"}, {"token", "{start:%Q}"}}));
  // Each of these two calls misses one minimum by one: two words of three, then 74 seconds of 75.
  EXPECT_FALSE(preview_dictation_wrap(wrap, "One two.", 75, clock).applies);
  EXPECT_FALSE(preview_dictation_wrap(wrap, "One two three.", 74, clock).applies);
  wrap.min_seconds = 0;
  EXPECT_TRUE(preview_dictation_wrap(wrap, "One two three.", 0, clock).applies);

  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace src_dictation_wrap_test
}  // namespace vorsaline::dictation_wrap
