/*
 * Drives ModifierTriggers with key events and checks the pressed, released and chord outcomes it
 * reports. play() runs a text script: a step acts on the fake keyboard, the manual clock or the
 * registrations, then the listener's queued events go to the triggers and their outcomes are
 * joined into one string. The other tests build KeyEvents by hand to read the phases or the log
 * lines. The logging test changes shared log settings, so it must undo them before it can return.
 */
#include "keys/modifier_trigger.h"

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/fake_keyboard.h"
#include "src/base/logging.h"

namespace keffa_keys {
namespace keys_modifier_trigger_test {
namespace {

using namespace std::chrono_literals;

struct Trigger {
  std::string id;
  std::string hotkey;
};

// Plays a script on a fake keyboard into a plain listener and the triggers:
// "+name" presses, "-name" releases, "~name" releases unseen, "!" resyncs, "@120" lets 120 ms pass,
// "<5" turns the clock 5 ms back. Registrations whose names come after "|" are added at that point.
// Reports outcomes as "P:id R:id C:id".
std::string play(const std::vector<Trigger>& triggers, const std::vector<std::string>& script) {
  vorsaline::ManualClock clock;
  FakeKeyboard kb;
  auto listener = kb.listener_factory()(nullptr);
  // ASSERT_TRUE would not compile here, because it returns without a value and play returns a
  // string.
  EXPECT_TRUE(listener.has_value());
  ModifierTriggers t(clock);
  std::size_t next = 0;
  // next lives on between calls, and the extra increment steps over the bar so the following call
  // resumes behind it. With x, | and transcribe, the first call adds x and leaves next at 2; the
  // "|" step then adds transcribe. Once past the end, further calls add nothing.
  auto add_until_bar = [&] {
    for (; next < triggers.size() && triggers[next].id != "|"; ++next) {
      t.add(triggers[next].id, triggers[next].hotkey, parse_hotkey(triggers[next].hotkey)->modifiers);
    }
    ++next;
  };
  add_until_bar();
  std::ostringstream out;
  for (const auto& step : script) {
    const std::string arg = step.substr(1);
    switch (step[0]) {
      case '+': kb.press(arg); break;
      case '-': kb.release(arg); break;
      case '~': kb.lose_release(arg); break;
      case '!': kb.interrupt(); break;
      case '@': clock.advance(std::chrono::milliseconds(std::stoi(arg))); break;
      case '<': clock.advance(-std::chrono::milliseconds(std::stoi(arg))); break;
      case '|': add_until_bar(); break;
    }
    // Draining after each step makes the triggers see events at that step's clock time. One step
    // can queue several events: a key after a lost release brings the missed modifier release
    // first, then the key itself.
    while (auto e = (*listener)->try_recv()) {
      for (const auto& o : t.on_event(*e)) {
        const char kind = o.kind == TriggerOutcome::Kind::Pressed ? 'P' : o.kind == TriggerOutcome::Kind::Released ? 'R' : 'C';
        out << (out.tellp() > 0 ? " " : "") << kind << ':' << o.binding_id;
      }
    }
  }
  return out.str();
}

// The 300 ms window is counted from the press and excludes its end: a key at 299 ms makes a chord,
// one at 300 ms does not. A chord takes the place of the release, so the last "-Alt_R" of such a
// script reports nothing. A press needs a down edge with no foreign modifier held, which is why
// Super held first gives no outcome.
TEST(ModifierTriggers, Sequences) {
  struct Case {
    std::string name;
    std::vector<Trigger> triggers;
    std::vector<std::string> script;
    std::string outcomes;
  };
  const std::vector<Trigger> right_alt = {{"transcribe", "option_right"}};
  const std::vector<Case> cases = {
      {"alone: press and release", right_alt, {"+Alt_R", "@400", "-Alt_R"}, "P:transcribe R:transcribe"},
      {"the other side does nothing", right_alt, {"+Alt_L", "-Alt_L"}, ""},
      {"a key within 300 ms makes it a chord; no release follows",
       right_alt,
       {"+Alt_R", "@120", "+a", "-a", "-Alt_R"},
       "P:transcribe C:transcribe"},
      {"after a chord the next press fires again",
       right_alt,
       {"+Alt_R", "@50", "+a", "-a", "-Alt_R", "@1000", "+Alt_R", "-Alt_R"},
       "P:transcribe C:transcribe P:transcribe R:transcribe"},
      {"a key after 450 ms is just a key", right_alt, {"+Alt_R", "@450", "+a", "-a", "-Alt_R"}, "P:transcribe R:transcribe"},
      {"the window ends at 300 ms", right_alt, {"+Alt_R", "@300", "+a", "-Alt_R"}, "P:transcribe R:transcribe"},
      {"299 ms is still inside", right_alt, {"+Alt_R", "@299", "+a", "-Alt_R"}, "P:transcribe C:transcribe"},
      {"a clock that went back counts as inside", right_alt, {"+Alt_R", "<5", "+a"}, "P:transcribe C:transcribe"},
      {"a mouse button joining is a chord too", right_alt, {"+Alt_R", "@20", "+Menu"}, "P:transcribe C:transcribe"},
      {"an extra modifier joining is a chord", right_alt, {"+Alt_R", "@100", "+Shift_L", "-Shift_L", "-Alt_R"},
       "P:transcribe C:transcribe"},
      {"an extra modifier already held: no press", right_alt, {"+Super_L", "+Alt_R", "-Alt_R", "-Super_L"}, ""},
      {"the other side of a named pair is no extra", right_alt, {"+Alt_L", "+Alt_R", "-Alt_R"}, "P:transcribe R:transcribe"},
      {"a key held before does not stop the press", right_alt, {"+a", "+Alt_R", "-Alt_R"}, "P:transcribe R:transcribe"},
      {"either-side trigger: a second key of the pair changes nothing",
       {{"transcribe", "ctrl"}},
       {"+Control_L", "@50", "+Control_R", "-Control_L", "-Control_R"},
       "P:transcribe R:transcribe"},
      {"two-pair trigger fires on its last modifier and releases on its first up",
       {{"transcribe", "ctrl+shift"}},
       {"+Shift_L", "+Control_R", "-Shift_L", "-Control_R"},
       "P:transcribe R:transcribe"},
      {"fn trigger", {{"transcribe", "fn"}}, {"+XF86Fn", "-XF86Fn"}, "P:transcribe R:transcribe"},
      {"fn held when registered: idle until the next down edge",
       {{"x", "option_left"}, {"|", ""}, {"transcribe", "fn"}},
       {"+XF86Fn", "|", "+a", "-a", "-XF86Fn", "+XF86Fn"},
       "P:transcribe"},
      {"triggers run in binding-id order on one event",
       {{"transcribe", "option_right"}, {"cancel", "option"}},
       {"+Alt_R", "-Alt_R"},
       "P:cancel P:transcribe R:cancel R:transcribe"},
      {"a lost release is delivered by the next key: no stuck trigger",
       right_alt,
       {"+Alt_R", "~Alt_R", "@500", "+a", "-a", "+Alt_R"},
       "P:transcribe R:transcribe P:transcribe"},
      {"a lost release is delivered by a resync",
       right_alt,
       {"+Alt_R", "@500", "~Alt_R", "!", "+Alt_R"},
       "P:transcribe R:transcribe P:transcribe"},
      {"a resync while the trigger is still down keeps it", right_alt, {"+Alt_R", "!", "-Alt_R"},
       "P:transcribe R:transcribe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock, keyboard and triggers, so nothing carries over from the row
    // before.
    EXPECT_EQ(play(c.triggers, c.script), c.outcomes);
  }
}

// The clock stands still, so key A arrives 0 ms after the press and turns it into a chord. Letting
// go of the modifier brings the phase back to Idle. For an id that is not registered, remove
// returns false and phase is empty.
TEST(ModifierTriggers, PhasesAddAndRemove) {
  vorsaline::ManualClock clock;
  ModifierTriggers t(clock);
  EXPECT_TRUE(t.empty());
  t.add("transcribe", "option_right", Modifiers::OPT_RIGHT);
  EXPECT_EQ(t.phase("transcribe"), TriggerPhase::Idle);
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers::OPT_RIGHT, true, std::nullopt});
  EXPECT_EQ(t.phase("transcribe"), TriggerPhase::Pressed);
  t.on_event(KeyEvent{std::nullopt, Modifiers::OPT_RIGHT, true, Key::A});
  EXPECT_EQ(t.phase("transcribe"), TriggerPhase::Chord);
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers{}, false, std::nullopt});
  EXPECT_EQ(t.phase("transcribe"), TriggerPhase::Idle);
  EXPECT_TRUE(t.remove("transcribe"));
  EXPECT_FALSE(t.remove("transcribe"));
  EXPECT_FALSE(t.phase("transcribe").has_value());
  EXPECT_TRUE(t.empty());
}

TEST(ModifierTriggers, DebugLinesAndDeliveryText) {
  std::mutex mutex;
  std::vector<std::string> lines;
  auto sink = vorsaline::log::make_callback_sink([&](const vorsaline::log::Record& r) {
    std::lock_guard lock(mutex);
    // Selecting by target keeps unrelated log lines out, so the fixed indexes below hold.
    if (r.target == "keffa_app_lib::shortcut::keffa_keys") lines.emplace_back(r.message);
  });
  vorsaline::log::add_sink(sink);
  vorsaline::log::set_filter(vorsaline::log::Filter{vorsaline::log::Level::debug, {}});

  vorsaline::ManualClock clock;
  ModifierTriggers t(clock);
  t.add("transcribe", "option_right", Modifiers::OPT_RIGHT);
  // Super goes down first, so the Alt press is logged as ignored. Letting go of Super then leaves
  // just right Alt held, but that is no down edge, so nothing fires and no line is written.
  t.on_event(KeyEvent{Modifiers::CMD_LEFT, Modifiers::CMD_LEFT, true, std::nullopt});
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers::CMD_LEFT | Modifiers::OPT_RIGHT, true, std::nullopt});
  t.on_event(KeyEvent{Modifiers::CMD_LEFT, Modifiers::OPT_RIGHT, false, std::nullopt});
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers{}, false, std::nullopt});
  // The delay is in microseconds, so 1234 appears as 1.2 ms. Key A then makes a chord, and the
  // release after it logs nothing.
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers::OPT_RIGHT, true, std::nullopt}, 1234);
  t.on_event(KeyEvent{std::nullopt, Modifiers::OPT_RIGHT, true, Key::A});
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers{}, false, std::nullopt});
  // No delay is passed this time, so the pressed line ends with the unknown delivery text.
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers::OPT_RIGHT, true, std::nullopt});
  clock.advance(1s);
  t.on_event(KeyEvent{Modifiers::OPT_RIGHT, Modifiers{}, false, std::nullopt});

  // The callback refers to local variables, so the sink must be gone before the ASSERT below can
  // leave the function.
  vorsaline::log::remove_sink(sink);
  vorsaline::log::set_filter(vorsaline::log::Filter{});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "modifier trigger ignored: transcribe (option_right) pressed with AltRight+SuperLeft already held: a "
            "shortcut, not a dictation");
  // The time of day is matched by its shape, the rest of the line exactly.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(modifier trigger pressed: transcribe \(option_right\) at \d\d:\d\d:\d\d\.\d{3}; key delivery 1\.2 ms)")))
      << lines[1];
  EXPECT_EQ(lines[2], "modifier trigger chord: transcribe (option_right)");
  EXPECT_TRUE(lines[3].ends_with("; key delivery time unknown")) << lines[3];
  EXPECT_EQ(lines[4], "modifier trigger released: transcribe (option_right)");

  EXPECT_EQ(delivery_text(kNoKeyDelay), "key delivery time unknown");
  EXPECT_EQ(delivery_text(0), "key delivery 0.0 ms");
  // Below 250'000 the text rounds to one decimal, so this value reads 250.0 ms without being
  // called late. From 250'000 on it is late and shown in whole milliseconds, cut rather than
  // rounded: 1'999'999 gives 1999.
  EXPECT_EQ(delivery_text(249'999), "key delivery 250.0 ms");
  EXPECT_EQ(delivery_text(250'000), "the key reached Vorsaline 250 ms after the keyboard sent it (late)");
  EXPECT_EQ(delivery_text(1'999'999), "the key reached Vorsaline 1999 ms after the keyboard sent it (late)");
}

}  // namespace
}  // namespace keys_modifier_trigger_test
}  // namespace keffa_keys
