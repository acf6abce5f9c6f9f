/*
 * Runs the application core against a fake desktop shell and checks what pages, windows and logs
 * get back. A page's JSON message enters through handle_page_message, is held against the grants
 * of test_front_end, and its answer comes back as a script recorded for that window, which the
 * helpers turn into JSON again. Work posted to the fake shell waits until run_posted is called,
 * directly or through replies and events. Answers can take a while, so a test that checks the
 * effect of a page message waits for its reply first.
 */
#include "src/app/shell_app.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/fake/fake_shell.h"
#include "src/app/main_window.h"
#include "src/app/run_events.h"
#include "src/app/shell_facilities.h"
#include "src/app_info.h"
#include "src/base/file_util.h"
#include "src/base/scheduler.h"
#include "src/main_window_size.h"
#include "src/settings/runtime_state.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace src_app_shell_app_test {
namespace {

// Grants like the program's: the main window reaches every command and may emit the menu event;
// the overlay reaches one command and no shell facility.
FrontEnd test_front_end() {
  FrontEnd f;
  f.app_scheme = "vorsaline";
  f.serve = [](std::string_view) { return platform::SchemeReply{}; };
  // Each label other than "main" gets the overlay page, so recording_details shares it with
  // recording_overlay.
  f.page_of = [](std::string_view label) -> std::optional<std::string> {
    if (label == "main") return "/index.html";
    return "/src/overlay/index.html";
  };
  // The main window passes with any command name, even an unknown one. That lets such a call get
  // as far as the "not found" answer instead of stopping at "not allowed".
  f.may_call = [](std::string_view label, std::string_view cmd) { return label == "main" || cmd == "is_portable"; };
  // The missing grant for restart gives the tests a facility that even the main window is refused.
  f.may_use_shell = [](std::string_view label, std::string_view facility) {
    return label == "main" && facility != "restart";
  };
  f.may_emit = [](std::string_view label, std::string_view event) {
    return label == "main" && event == "app-menu-sections";
  };
  // Every window may hear the log stream here, so only the core's own addressing keeps it to main.
  f.may_receive = [](std::string_view label, std::string_view event) {
    // The transparent comparator std::less<> lets contains look up a string_view without first
    // building a std::string.
    static const std::set<std::string, std::less<>> main{"settings-changed", "app-menu-sections", "log://log"};
    if (label == "main") return main.contains(event);
    // This also grants show-overlay to recording_details, so a test can tell an event addressed to
    // one window from one that was filtered out.
    return event == "show-overlay" || event == "log://log";
  };
  return f;
}

// Both prefixes begin with a guard, so the script does nothing in a page that has not defined the
// function. They must match the start of the core's scripts character for character, or
// argument_of finds nothing.
constexpr std::string_view kReply = "window.__vorsalineReply && window.__vorsalineReply(";
constexpr std::string_view kEvent = "window.__vorsalineEvent && window.__vorsalineEvent(";

// Returns nothing for a script with another prefix, which lets replies and events pick their own
// kind out of one shared list.
std::optional<Json> argument_of(const std::string& script, std::string_view prefix) {
  if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
  // Cuts off the prefix and the closing parenthesis. With the prefix "f(" and the script "f([1])",
  // the sizes are 2 and 6, so substr(2, 3) leaves "[1]".
  auto parsed = parse_json(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Gives each test a fresh core with three windows and one command that has a body. The members are
// declared in the order they depend on each other: the core uses the shell and spawns its tasks on
// the scheduler, so both are built before it and destroyed after it.
class ShellAppTest : public ::testing::Test {
 protected:
  ShellAppTest() : app(shell, test_front_end(), cli::CliArgs{}, [this](auto task) { scheduler.spawn(std::move(task)); }) {
    for (std::string label : {"main", "recording_overlay", "recording_details"}) {
      platform::WindowOptions o;
      o.label = label;
      EXPECT_TRUE(shell.create_window(o));
    }
    // Only this command gets a body here. Another known command, such as get_app_dir_path,
    // therefore answers that it is not available yet.
    EXPECT_TRUE(app.dispatcher().register_body("is_portable", {}, "bool", [](const ipc::CommandContext&) -> Result<Json> {
      return Json(false);
    }));
  }

  // The answers sent to a window so far, waiting up to a few seconds for `n` of them.
  std::vector<Json> replies(std::string_view label, std::size_t n = 1) {
    std::vector<Json> out;
    // At most 500 rounds of 10 ms, so about five seconds. On a timeout the answers found so far
    // are returned, which is why callers check the size before they index.
    for (int i = 0; i < 500; ++i) {
      shell.run_posted();
      // The shell keeps its whole script history, so the list is rebuilt in each round; without
      // the clear, earlier answers would be counted twice.
      out.clear();
      for (const auto& [l, script] : shell.scripts())
        if (l == label)
          if (auto a = argument_of(script, kReply)) out.push_back(*a);
      // With `n` zero the first round is enough, which makes replies(label, 0) a plain count
      // without waiting.
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  // Runs the posted work once and does not wait. An event caused by a page message can be missed
  // unless the test has already waited for that message's reply.
  std::vector<Json> events(std::string_view label) {
    shell.run_posted();
    std::vector<Json> out;
    for (const auto& [l, script] : shell.scripts())
      if (l == label)
        if (auto a = argument_of(script, kEvent)) out.push_back(*a);
    return out;
  }

  // The tasks that save the window size end before the application they read goes.
  ~ShellAppTest() override { scheduler.shutdown(); }

  platform::FakeShell shell;
  // Has to be built before `app`, whose spawn callback uses it.
  Scheduler scheduler{"test", system_clock()};
  App app;
};

// Covers the outcomes of a call in the order the checks are made. get_app_dir_path is "not
// allowed" for the overlay but "not available" for the main window, so the grant is tested before
// the body is looked up. In the same way shell:restart is refused by its grant, although no
// facilities are registered here.
TEST_F(ShellAppTest, EachCallIsAnsweredOnceWithItsIdAndOutcome) {
  struct Case {
    std::string label;
    std::string message;
    Json want;
  };
  // shell:emit works without register_shell_facilities, while shell:dialog_open does not. Emitting
  // needs two grants: the facility itself, which the overlay lacks, and the event name, which
  // fails for settings-changed from the main window.
  const Case cases[] = {
      {"main", R"({"id": 1, "cmd": "is_portable", "args": {}})", {{"id", 1}, {"ok", true}, {"value", false}}},
      {"recording_overlay", R"({"id": 2, "cmd": "is_portable", "args": {}})", {{"id", 2}, {"ok", true}, {"value", false}}},
      {"recording_overlay", R"({"id": 3, "cmd": "get_app_dir_path", "args": {}})",
       {{"id", 3}, {"ok", false}, {"error", "Command get_app_dir_path not allowed for window recording_overlay"}}},
      {"main", R"({"id": 4, "cmd": "no_such_command", "args": {}})",
       {{"id", 4}, {"ok", false}, {"error", "Command no_such_command not found"}}},
      {"main", R"({"id": 5, "cmd": "get_app_dir_path", "args": {}})",
       {{"id", 5}, {"ok", false}, {"error", "Command get_app_dir_path is not available in this build yet"}}},
      {"main", R"({"id": 6, "cmd": "shell:emit", "args": {"event": "settings-changed", "payload": 1}})",
       {{"id", 6}, {"ok", false}, {"error", "Event settings-changed not allowed for window main"}}},
      {"recording_overlay", R"({"id": 7, "cmd": "shell:emit", "args": {"event": "app-menu-sections"}})",
       {{"id", 7}, {"ok", false}, {"error", "Command shell:emit not allowed for window recording_overlay"}}},
      {"main", R"({"id": 8, "cmd": "shell:dialog_open", "args": {}})",
       {{"id", 8}, {"ok", false}, {"error", "Shell facility dialog_open is not available in this build yet"}}},
      {"main", R"({"id": 10, "cmd": "shell:restart", "args": {}})",
       {{"id", 10}, {"ok", false}, {"error", "Command shell:restart not allowed for window main"}}},
      {"main", R"({"id": 9, "cmd": "shell:emit", "args": {}})",
       {{"id", 9}, {"ok", false}, {"error", "shell:emit needs the text `event`"}}},
  };
  for (const auto& c : cases) {
    // Answers are counted per window, since the cases switch between windows and the history
    // grows. Waiting for one more than before makes the last entry the answer to this message.
    std::size_t before = replies(c.label, 0).size();
    app.handle_page_message(c.label, c.message);
    auto got = replies(c.label, before + 1);
    ASSERT_EQ(got.size(), before + 1) << c.message;
    EXPECT_EQ(got.back(), c.want) << c.message;
  }
}

TEST_F(ShellAppTest, MalformedMessagesAreDroppedWithoutAnswer) {
  // Has to exist before the messages are sent, so that the warning about the dropped calls is
  // captured.
  testing::LogCapture logs;
  // Each message breaks one rule: it must be JSON and an object, the id a positive whole number,
  // the command a text, and the arguments an object that is present.
  for (std::string m : {"not json", "[]", R"({"id": 0, "cmd": "is_portable", "args": {}})",
                        R"({"id": -1, "cmd": "is_portable", "args": {}})", R"({"id": 1.5, "cmd": "is_portable", "args": {}})",
                        R"({"id": 1, "cmd": 7, "args": {}})", R"({"id": 1, "cmd": "is_portable", "args": []})",
                        R"({"id": 1, "cmd": "is_portable"})"})
    app.handle_page_message("main", m);
  // Calls are answered in arrival order: once the call after them is, the malformed ones are past.
  app.handle_page_message("main", R"({"id": 2, "cmd": "is_portable", "args": {}})");
  // Any answer to a malformed message would come before this one, so finding id 2 in first place
  // shows they were dropped.
  auto got = replies("main", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 2);
  EXPECT_TRUE(logs.contains("dropped a malformed call from window main"));
}

// The receive grants apply to broadcasts and to addressed events alike: settings-changed is
// dropped for the overlay even when sent straight to it, and an event nobody is granted reaches no
// window.
TEST_F(ShellAppTest, EventsReachOnlyTheWindowsThatMayReceiveThem) {
  app.events().emit("settings-changed", Json{{"setting", "theme"}, {"value", "dark"}});
  app.events().emit("not-granted", Json(1));
  app.events().emit_to("recording_overlay", "settings-changed", Json(2));
  app.events().emit_to("recording_overlay", "show-overlay", Json("recording"));
  auto main = events("main");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0], (Json{{"event", "settings-changed"}, {"payload", {{"setting", "theme"}, {"value", "dark"}}}}));
  auto overlay = events("recording_overlay");
  ASSERT_EQ(overlay.size(), 1u);
  EXPECT_EQ(overlay[0], (Json{{"event", "show-overlay"}, {"payload", "recording"}}));
  // This window may receive show-overlay as well, so its empty list shows that emit_to reaches the
  // named window alone.
  EXPECT_TRUE(events("recording_details").empty());
}

TEST_F(ShellAppTest, APageEmitsItsGrantedEventToAllOrToOneWindow) {
  app.handle_page_message("main", R"({"id": 1, "cmd": "shell:emit", "args": {"event": "app-menu-sections", "payload": [1]}})");
  app.handle_page_message(
      "main", R"({"id": 2, "cmd": "shell:emit", "args": {"event": "app-menu-sections", "payload": [2], "target": "main"}})");
  // Both answers are awaited before events is called, because events does not wait for calls still
  // under way.
  auto got = replies("main", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  // The first emit names no target and goes to all windows, the second to "main" only. The main
  // window gets each exactly once, in the order they were sent.
  auto main = events("main");
  ASSERT_EQ(main.size(), 2u);
  EXPECT_EQ(main[0]["payload"], Json::array({1}));
  EXPECT_EQ(main[1]["payload"], Json::array({2}));
}

TEST_F(ShellAppTest, ShowMainWindowTriesEveryStepAndKeepsTheCaller) {
  testing::LogCapture logs;
  shell.window("main")->minimized = true;
  // The call must stay on the line directly below this one, because the recorded caller is
  // compared with this number. A line put between them breaks the test.
  int line = __LINE__ + 1;
  show_main_window(app);
  EXPECT_TRUE(shell.requests().empty());  // the requests run on the main thread
  shell.run_posted();
  // The order matters: the window is restored first, then shown, and takes the focus last.
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_FALSE(shell.window("main")->minimized);
  // The record keeps the source location of the caller, not a line inside show_main_window.
  auto last = app.last_show().get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->caller.line(), static_cast<unsigned>(line));

  // Now all three requests fail. Three separate errors in the log show that a failed step does not
  // keep the later ones from being tried.
  shell.fail_requests("main");
  show_main_window(app);
  shell.run_posted();
  EXPECT_TRUE(logs.contains("error Failed to unminimize webview window: unminimize refused"));
  EXPECT_TRUE(logs.contains("error Failed to show webview window: show refused"));
  EXPECT_TRUE(logs.contains("error Failed to focus webview window: focus refused"));
}

TEST_F(ShellAppTest, ShellFacilitiesAnswerFromTheDesktop) {
  register_shell_facilities(app);
  // The answers are queued and used up in order by the four file dialogs, ids 1 to 4 below. The
  // empty list stands for a cancelled dialog, which the page sees as null.
  shell.answer_next_dialog({"/home/a/take.wav"});
  shell.answer_next_dialog({"/home/a/1.wav", "/home/a/2.wav"});
  shell.answer_next_dialog({});
  shell.answer_next_dialog({"/home/a/out.txt"});
  shell.answer_next_question(true);
  struct Case {
    std::string message;
    Json want;  // the answer's value, or its error text under "error"
  };
  // The shape of a dialog's answer follows the request: a single choice is a plain text, while
  // `multiple` gives an array. Addresses with the schemes file and javascript are refused with an
  // error, and a successful open answers null.
  const Case cases[] = {
      {R"({"id": 1, "cmd": "shell:dialog_open", "args": {"title": "Pick", "filters": [{"name": "Audio", "extensions": ["wav"]}]}})",
       "/home/a/take.wav"},
      {R"({"id": 2, "cmd": "shell:dialog_open", "args": {"multiple": true, "defaultPath": "/home/a"}})",
       Json::array({"/home/a/1.wav", "/home/a/2.wav"})},
      {R"({"id": 3, "cmd": "shell:dialog_open", "args": {"directory": true}})", nullptr},
      {R"({"id": 4, "cmd": "shell:dialog_save", "args": {"defaultPath": "out.txt", "multiple": true}})", "/home/a/out.txt"},
      {R"({"id": 5, "cmd": "shell:dialog_ask", "args": {"message": "Delete?"}})", true},
      {R"({"id": 6, "cmd": "shell:open_url", "args": {"url": "https://example.org/help"}})", nullptr},
      {R"({"id": 7, "cmd": "shell:open_url", "args": {"url": "file:///etc/passwd"}})",
       {{"error", "Only web and mail addresses can be opened"}}},
      {R"({"id": 8, "cmd": "shell:open_url", "args": {"url": "javascript:void 0"}})",
       {{"error", "Only web and mail addresses can be opened"}}},
      {R"({"id": 9, "cmd": "shell:app_version", "args": {}})", std::string(app_version())},
      {R"({"id": 10, "cmd": "shell:update_check", "args": {}})", {{"error", "Updates are not available in this build"}}},
  };
  for (const auto& c : cases) {
    std::size_t before = replies("main", 0).size();
    app.handle_page_message("main", c.message);
    auto got = replies("main", before + 1);
    ASSERT_EQ(got.size(), before + 1) << c.message;
    // An expected object with an "error" key is compared with the answer's error text; anything
    // else, null included, is compared with its value.
    if (c.want.is_object() && c.want.contains("error")) EXPECT_EQ(got.back()["error"], c.want["error"]) << c.message;
    else EXPECT_EQ(got.back()["value"], c.want) << c.message;
  }
  // Four entries, since the question asked by dialog_ask is not counted among the file dialogs.
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(dialogs[0].title, "Pick");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_TRUE(dialogs[1].multiple);
  EXPECT_TRUE(dialogs[2].directory);
  EXPECT_TRUE(dialogs[3].save);
  // The save request did ask for `multiple`, but a save dialog has a single target, so the flag is
  // not passed on.
  EXPECT_FALSE(dialogs[3].multiple);
  EXPECT_EQ(dialogs[3].default_path, "out.txt");
  // Only the accepted address reached the desktop; the two refused ones were stopped before it.
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"https://example.org/help"});
}

TEST_F(ShellAppTest, TheMainWindowLearnsWhichCommandsHaveABody) {
  register_shell_facilities(app);
  app.handle_page_message("main", R"({"id": 1, "cmd": "shell:available_commands", "args": {}})");
  auto got = replies("main");
  ASSERT_EQ(got.size(), 1u);
  // Shell facilities are not listed, and neither are known commands without a body.
  EXPECT_EQ(got[0]["value"], Json::array({"is_portable"}));
  // Registered after the first answer, so the second one shows that the list is made anew for each
  // call.
  ASSERT_TRUE(app.dispatcher().register_body("get_app_settings", {}, "AppSettings",
                                              [](const ipc::CommandContext&) -> Result<Json> { return Json::object(); }));
  app.handle_page_message("main", R"({"id": 2, "cmd": "shell:available_commands", "args": {}})");
  got = replies("main", 2);
  ASSERT_EQ(got.size(), 2u);
  // In the table's order, not the order of registration.
  EXPECT_EQ(got[1]["value"], Json::array({"is_portable", "get_app_settings"}));
}

TEST_F(ShellAppTest, TheLiveLogPanelSwitchesTheLogStreamOnAndOff) {
  register_shell_facilities(app);
  EXPECT_FALSE(app.live_logs());
  app.handle_page_message("main", R"({"id": 1, "cmd": "shell:live_logs", "args": {"on": true}})");
  // The switch is set while the call is handled, so the reply has to be there before live_logs is
  // read.
  ASSERT_EQ(replies("main").size(), 1u);
  EXPECT_TRUE(app.live_logs());
  // Another window is not granted the switch and cannot turn the stream off.
  app.handle_page_message("recording_overlay", R"({"id": 1, "cmd": "shell:live_logs", "args": {"on": false}})");
  auto refused = replies("recording_overlay");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0]["ok"].get<bool>());
  EXPECT_TRUE(app.live_logs());
  // A call without `on` counts as off.
  app.handle_page_message("main", R"({"id": 2, "cmd": "shell:live_logs", "args": {}})");
  ASSERT_EQ(replies("main", 2).size(), 2u);
  EXPECT_FALSE(app.live_logs());
}

TEST_F(ShellAppTest, LogLinesReachTheMainWindowOnlyWhileTheLivePanelIsOn) {
  register_shell_facilities(app);
  auto levels = std::make_shared<LogOutputLevels>();
  // Lets the sink pass lines to the page at all. The live panel is a second switch, set by
  // shell:live_logs, and a line needs both.
  levels->page_enabled = true;
  auto sink = make_live_log_sink(app, levels);
  // Writes to the sink directly, so that neither the global logger nor its level plays a part.
  const auto line = [&](log::Level level, std::string_view message) {
    sink->write(log::Record{level, "test", message, std::chrono::system_clock::now()});
  };
  // The main window gets other events too, so only log payloads are kept.
  const auto logged = [&](std::string_view label) {
    std::vector<Json> out;
    for (const auto& e : events(label))
      if (e.value("event", "") == "log://log") out.push_back(e["payload"]);
    return out;
  };
  line(log::Level::info, "before the panel");
  // The line is dropped, not stored: it does not turn up later when the panel is opened.
  EXPECT_TRUE(logged("main").empty());

  app.handle_page_message("main", R"({"id": 1, "cmd": "shell:live_logs", "args": {"on": true}})");
  ASSERT_EQ(replies("main").size(), 1u);
  line(log::Level::warn, "while the panel is open");
  line(log::Level::trace, "past the level");
  // Only the warning arrives, sent with the numeric level 4. The trace line is held back by the
  // level even though the panel is open.
  EXPECT_EQ(logged("main"), std::vector<Json>{Json({{"level", 4}, {"message", "while the panel is open"}})});
  for (const char* other : {"recording_overlay", "recording_details"}) EXPECT_TRUE(logged(other).empty()) << other;

  app.handle_page_message("main", R"({"id": 2, "cmd": "shell:live_logs", "args": {"on": false}})");
  ASSERT_EQ(replies("main", 2).size(), 2u);
  line(log::Level::error, "after the panel");
  // The history still holds the earlier warning, so a count of one means that the error line was
  // not sent.
  EXPECT_EQ(logged("main").size(), 1u);
}

// The variables are asked in the order LC_ALL, LC_MESSAGES, LANG, and an empty one counts as
// unset. The first one set decides even when it names no language: "C" in LC_ALL gives nothing
// although LANG is French. The encoding and modifier are cut off, so "de_DE.UTF-8@euro" becomes
// "de_DE".
TEST(SystemLocale, TheFirstVariableSetWinsAndTheCLocaleIsNone) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "he_IL.UTF-8", "he_IL"},
      {nullptr, "de_DE.UTF-8@euro", "en_US.UTF-8", "de_DE"},
      {"pt_BR", "de_DE", "en_US", "pt_BR"},
      {"", "", "zh_TW.Big5", "zh_TW"},
      {"C", nullptr, "fr_FR.UTF-8", std::nullopt},
      {nullptr, "POSIX", "fr_FR.UTF-8", std::nullopt},
      {nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  // An optional keeps an unset variable apart from an empty one, so each can be put back as it
  // was. The values are copied because setenv may invalidate the pointer that getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(system_locale(), c.want) << (c.lang ? c.lang : "(no LANG)");
  }
  for (const auto& [name, value] : saved) set(name, value ? value->c_str() : nullptr);
}

// Builds its own shell and core, because the fixture would create the main window. The labels in
// the message are sorted: details comes before overlay, although it is created second.
TEST(ShowMainWindow, AMissingMainWindowNamesTheOthers) {
  testing::LogCapture logs;
  platform::FakeShell shell;
  Scheduler scheduler("test", system_clock());
  App app(shell, test_front_end(), cli::CliArgs{}, [&](auto task) { scheduler.spawn(std::move(task)); });
  for (std::string label : {"recording_overlay", "recording_details"}) {
    platform::WindowOptions o;
    o.label = label;
    ASSERT_TRUE(shell.create_window(o));
  }
  // Nothing is recorded until the first attempt to show the window.
  EXPECT_FALSE(app.last_show().get());
  const auto before = std::chrono::steady_clock::now();
  show_main_window(app);
  shell.run_posted();
  EXPECT_TRUE(logs.contains(R"(error Main window not found. Webview labels: ["recording_details", "recording_overlay"])"));
  // The attempt is recorded even though there was no window to show.
  ASSERT_TRUE(app.last_show().get());
  EXPECT_GE(app.last_show().get()->at, before);
}

// A resize arrives in physical pixels and is divided by the window's scale, so 2400 by 1600 at
// scale 2 is kept as 1200 by 800. Other windows, and a maximized or minimized main window, leave
// the stored size alone.
TEST_F(ShellAppTest, ResizesOfTheMainWindowAreKeptInLogicalPoints) {
  shell.window("main")->scale = 2;
  app.window_size().set({1000, 700});
  auto resize = [&](std::string_view label, int w, int h) {
    // The generation moves on only when a new size is stored, so comparing it before and after
    // tells whether the event was taken.
    auto gen = app.window_size().current_generation();
    handle_window_event(app, label, platform::WindowEvent{platform::WindowEvent::Kind::resized, w, h});
    return app.window_size().current_generation() != gen;
  };
  EXPECT_TRUE(resize("main", 2400, 1600));
  EXPECT_EQ(app.window_size().last(), (main_window_size::WindowSize{1200, 800}));
  // 2401 / 2 is 1200.5 and 1601 / 2 is 800.5, which count as the stored 1200 by 800.
  EXPECT_FALSE(resize("main", 2401, 1601));      // less than a point
  EXPECT_FALSE(resize("recording_overlay", 3000, 2000));
  shell.window("main")->maximized = true;
  EXPECT_FALSE(resize("main", 3000, 2000));
  shell.window("main")->maximized = false;
  shell.window("main")->minimized = true;
  EXPECT_FALSE(resize("main", 3000, 2000));
  shell.window("main")->minimized = false;
  shell.fail_requests("main");  // failed queries: not maximized, scale 1
  // With the scale taken as 1 instead of 2, the size is kept undivided.
  EXPECT_TRUE(resize("main", 1500, 900));
  EXPECT_EQ(app.window_size().last(), (main_window_size::WindowSize{1500, 900}));
}

TEST_F(ShellAppTest, ClosingAWindowHidesIt) {
  // Shown first, so that the hidden state afterwards comes from the close request.
  ASSERT_TRUE(shell.show("recording_overlay"));
  handle_window_event(app, "recording_overlay", platform::WindowEvent{platform::WindowEvent::Kind::close_requested});
  EXPECT_FALSE(shell.window("recording_overlay")->visible);
  EXPECT_TRUE(shell.has_window("recording_overlay"));
}

TEST(RunEvents, TheExitNotesTheDictationAndRemovesTheRuntimeState) {
  testing::TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv runs, because the pointer from getenv may not survive the change.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto data = dir / "com.tollmere.vorsaline";
  // Writes the state file below the temporary data folder, so the variable has to be set before
  // this call.
  runtime_state::publish(runtime_state::RuntimeActivity::idle);
  ASSERT_TRUE(std::filesystem::exists(data / runtime_state::file_name));
  std::vector<std::string> calls;
  ExitHooks hooks{[&] { calls.push_back("note"); }, [&] { calls.push_back("unload"); }};
  handle_exit_requested(hooks);
  handle_exit(hooks);
  // The exit request and the exit each note the dictation, so the hook must bear being called
  // twice. The unload comes last and only on the real exit.
  EXPECT_EQ(calls, (std::vector<std::string>{"note", "note", "unload"}));
  EXPECT_FALSE(std::filesystem::exists(data / runtime_state::file_name));
  handle_exit(ExitHooks{});  // nothing left to remove, no hooks: still quiet
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace src_app_shell_app_test
}  // namespace vorsaline::app
