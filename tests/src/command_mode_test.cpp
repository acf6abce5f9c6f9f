// Command mode: the target reader, the detection of a request in a take, the notice line and the
// clean-up of transform answers; requests to real sh-script programs and to an HTTP server on
// 127.0.0.1.
#include "src/command_mode.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/http/local_server.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::command_mode {
namespace src_command_mode_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::LocalServer;
using vorsaline::testing::ReceivedRequest;
using vorsaline::testing::Reply;
using vorsaline::testing::ScopedEnv;
using vorsaline::testing::TempDir;

// HOME for one test, put back afterwards.
class HomeSet {
 public:
  explicit HomeSet(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~HomeSet() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(CommandModeTarget, ParsesProgramsAndAddresses) {
  HomeSet home("/home/ana");
  struct Case {
    const char* text;
    Result<CommandTarget> want;
  } cases[] = {
      {R"("~/my tools/ask" --quick 'two words' plain\ space)",
       CommandTarget(Program{"/home/ana/my tools/ask", {"--quick", "two words", "plain space"}})},
      {"  HTTPS://Example.COM/Hook?x=1  ", CommandTarget(WebAddress{"HTTPS://Example.COM/Hook?x=1"})},
      {"http://localhost:8080", CommandTarget(WebAddress{"http://localhost:8080"})},
      {"https://example.com/a b", fail("not a web address")},
      {"https://", fail("not a web address")},
      {"\"/bin/ask", fail("a quote is not closed")},
      {"ask 'open", fail("a quote is not closed")},
      {"   \t ", fail("empty")},
      {"", fail("empty")},
      {"\"\"", CommandTarget(Program{"", {}})},
      {"ask \"\" x", CommandTarget(Program{"ask", {"", "x"}})},
      {R"(ask "say \"hi\" \\ \n")", CommandTarget(Program{"ask", {R"(say "hi" \ \n)"}})},
      {R"(ask a\'b end\)", CommandTarget(Program{"ask", {"a'b", "end\\"}})},
      {"ask pre'mid'\"dle\"post", CommandTarget(Program{"ask", {"premiddlepost"}})},
      {"ask\u00a0one\u2003two", CommandTarget(Program{"ask", {"one", "two"}})},
      {"~ ~/x", CommandTarget(Program{"~", {"~/x"}})},
      {"~user/bin/ask", CommandTarget(Program{"~user/bin/ask", {}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_target(c.text), c.want) << c.text;
}

TEST(CommandModeTarget, TildeStaysWithoutHome) {
  HomeSet home("");
  ::unsetenv("HOME");
  EXPECT_EQ(parse_target("~/bin/ask"), Result<CommandTarget>(Program{"~/bin/ask", {}}));
}

TEST(CommandModeTarget, ConfiguredOnlyWhenOnWithAWakePhraseAndATargetThatReads) {
  struct Case {
    bool on;
    const char* wake;
    const char* target;
    std::optional<std::string> wake_phrase;
  } cases[] = {
      {true, "  Hey Computer ", "https://example.com/hook", "Hey Computer"},
      {false, "hey computer", "https://example.com/hook", std::nullopt},
      {true, "", "https://example.com/hook", std::nullopt},
      {true, " ... , ", "https://example.com/hook", std::nullopt},
      {true, "hey computer", "'open", std::nullopt},
      {true, "hey computer", "   ", std::nullopt},
      {true, "\u00c9coute 2", "/bin/ask", "\u00c9coute 2"},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.command_mode = c.on;
    s.command_mode_wake_phrase = c.wake;
    s.command_mode_target = c.target;
    auto got = configured_target(s);
    ASSERT_EQ(got.has_value(), c.wake_phrase.has_value()) << c.wake << " / " << c.target;
    if (got) {
      EXPECT_EQ(got->wake_phrase, *c.wake_phrase);
      EXPECT_EQ(got->target, parse_target(c.target).value());
    }
  }
}

TEST(CommandModeTarget, WordKeyKeepsLettersAndDigitsLowerCased) {
  EXPECT_EQ(word_key("Hey, Computer! 42"), "heycomputer42");
  EXPECT_EQ(word_key("\u00c9COUTE\u2026 \u0664\u0662"), "\u00e9coute\u0664\u0662");
  EXPECT_EQ(word_key(" .,;!? "), "");
}

std::string describe(const CommandDetection& d) {
  if (const auto* c = std::get_if<Command>(&d)) return "Command \"" + c->request + "\"";
  if (std::holds_alternative<EmptyRequest>(d)) return "EmptyRequest";
  if (std::holds_alternative<CannotSend>(d)) return "CannotSend";
  return "NotCommand";
}

TEST(CommandModeDetection, FindsTheRequestAfterTheWakePhraseOrTheCommandKey) {
  const Program ask{"/bin/ask", {}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> cuts;
    bool key;
    std::optional<std::string> request;  // none: the detection below
    CommandDetection otherwise = NotCommand{};
    const char* wake = "Hey computer";
    bool on = true;
    bool live = true;
    const char* target = "/bin/ask";
  };
  const Case cases[] = {
      {"marks around the phrase", "Hey, computer! Open the door.", {}, false, "Open the door."},
      {"run on within one clause", "Hey computer open the door.", {}, false, std::nullopt},
      {"a model cut after the phrase", "Hey computer open the door.", {12}, false, "open the door."},
      {"the phrase across two model pieces", "Hey computer open it", {3, 12}, false, "open it"},
      {"a cut inside a character is ignored", "Hey computer \u00d6ffne", {14}, false, std::nullopt},
      {"cuts at the edges are ignored", "Hey computer open", {0, 17}, false, std::nullopt},
      {"a plural runs past the phrase", "Hey, computers, open the door", {}, false, std::nullopt},
      {"case and spacing do not matter", "  HEY   COMPUTER:\u2026 what time is it? ", {}, false, "what time is it?"},
      {"only the phrase", "Hey computer.", {}, false, std::nullopt},
      {"only the phrase, with the key", "Hey computer.", {}, true, std::nullopt, EmptyRequest{}},
      {"the key strips a phrase said anyway", "Hey computer, what time is it?", {}, true, "what time is it?"},
      {"the key sends the whole take", "Open the door.", {}, true, "Open the door."},
      {"the key after an ellipsis", "\u2026 open the door", {}, true, "open the door"},
      {"the key with punctuation alone", " ?! ", {}, true, std::nullopt, EmptyRequest{}},
      {"not live", "Hey, computer! Open the door.", {}, false, std::nullopt, NotCommand{}, "Hey computer", true, false},
      {"not live, with the key", "Open the door.", {}, true, std::nullopt, NotCommand{}, "Hey computer", true, false},
      {"off", "Hey, computer! Open the door.", {}, false, std::nullopt, NotCommand{}, "Hey computer", false},
      {"off, with the key", "Open the door.", {}, true, std::nullopt, CannotSend{}, "Hey computer", false},
      {"a target that does not read", "Hey, computer! Open.", {}, false, std::nullopt, NotCommand{}, "Hey computer",
       true, true, "'open"},
      {"a target that does not read, with the key", "Open.", {}, true, std::nullopt, CannotSend{}, "Hey computer",
       true, true, "'open"},
      {"a phrase of full stops", "..., open the door", {}, false, std::nullopt, NotCommand{}, "..."},
      {"a phrase of full stops, with the key", "Open the door.", {}, true, "Open the door.", NotCommand{}, "..."},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.command_mode = c.on;
    s.command_mode_wake_phrase = c.wake;
    s.command_mode_target = c.target;
    const CommandDetection want = c.request ? CommandDetection(Command{*c.request, ask}) : c.otherwise;
    const auto got = detect_command(s, c.text, c.cuts, c.key, c.live);
    EXPECT_EQ(got, want) << c.name << ": " << describe(got);
  }
}

TEST(CommandModeDetection, NoticeLineIsTheFirstLineWithWordsCutAt90Characters) {
  const std::string a85(85, 'a');
  std::string e91;
  for (int i = 0; i < 91; ++i) e91 += "\u00e9";
  std::string e90 = e91.substr(0, 180);
  struct Case {
    Result<CommandAnswer> answer;
    CommandOutcome want;
  } cases[] = {
      {CommandAnswer{"", false}, Done{}},
      {CommandAnswer{"  \n \r\n\t", false}, Done{}},
      {CommandAnswer{"first\r\nsecond", false}, Answer{"first"}},
      {CommandAnswer{" \n  hello  \nworld", false}, Answer{"hello"}},
      {CommandAnswer{"\n" + a85 + "     " + std::string(10, 'b'), false}, Answer{a85 + "\u2026"}},
      {CommandAnswer{std::string(90, 'x'), false}, Answer{std::string(90, 'x')}},
      {CommandAnswer{e91, false}, Answer{e90 + "\u2026"}},
      {CommandAnswer{"\xff ok", true}, Answer{"\ufffd ok"}},
      {fail("'ask' exited with exit status 1"), Failed{"'ask' exited with exit status 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_outcome(c.answer), c.want) << (c.answer ? c.answer->answer : c.answer.error());
  EXPECT_EQ(notice_code(Answer{"x"}), "command_answer");
  EXPECT_EQ(notice_code(Done{}), "command_done");
  EXPECT_EQ(notice_code(Failed{"x"}), "command_failed");
}

TEST(CommandModeDetection, TransformAnswersLoseTheirLineBreaksAndFences) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"```python\nprint(1)\n```", "print(1)"},
      {"\r\n```js\r\ncode\r\nmore\r\n```\r\n", "code\r\nmore"},
      {"```\nplain\n```", "plain"},
      {"``` not a tag\nbody\n```", " not a tag\nbody"},
      {"```one line```", "one line"},
      {"``````", ""},
      {"`````", "`````"},
      {"\n\nword\n", "word"},
      {"  indented  \t\r\n", "  indented"},
      {"\n \n", ""},
      {"text ```", "text ```"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_line_breaks(c.text), c.want) << c.text;
}

// An sh script of the test's own, owned by the person and writable by nobody else.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  return path.string();
}

bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, comm, state;
    if (!(stat >> field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

constexpr std::chrono::milliseconds kLimit{5000};

TEST(CommandModeProgram, GetsTheRequestAndTheModeAndAnswersOnItsOutput) {
  TempDir dir;
  // An inherited value never stands in for the mode.
  ScopedEnv env({{"VORSALINE_REQUEST", "inherited"}});
  const auto echo = script(dir, "echo", R"(printf '%s|' "$VORSALINE_REQUEST"; cat)");
  for (bool transform : {false, true}) {
    auto got = run_command(kLimit, Program{echo, {}}, "Grüße, what time is it?", transform);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->answer, std::string(transform ? "transform" : "command") + "|Grüße, what time is it?");
    EXPECT_FALSE(got->cut);
  }
  const auto args = script(dir, "args", R"(printf '%s,' "$@")");
  EXPECT_EQ(run_command(kLimit, Program{args, {"two words", ""}}, "", false).value().answer, "two words,,");
}

TEST(CommandModeProgram, AnswerIsCappedAndStandardErrorDiscarded) {
  TempDir dir;
  const auto ignores = script(dir, "ignores", R"sh([ "$(readlink /proc/$$/fd/2)" = /dev/null ] && echo discarded)sh");
  auto got = run_command(kLimit, Program{ignores, {}}, std::string(1 << 20, 'x'), false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->answer, "discarded\n");

  const auto chatty = script(dir, "chatty", "head -c 20000 /dev/zero | tr '\\0' x");
  got = run_command(kLimit, Program{chatty, {}}, "go", false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->answer, std::string(kAnswerCap, 'x'));
  EXPECT_TRUE(got->cut);
}

TEST(CommandModeProgram, FailuresHaveTheirTexts) {
  TempDir dir;
  const auto failing = script(dir, "failing", "echo an answer; exit 1");
  const auto killed = script(dir, "killed", "kill -9 $$");
  const auto shared = script(dir, "shared", "echo hi");
  fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {failing, "'" + failing + "' exited with exit status 1"},
      {killed, "'" + killed + "' exited with signal 9"},
      {"no-such-program-of-vorsaline", "could not start 'no-such-program-of-vorsaline': No such file or directory"},
      {"bin/ask", "could not start 'bin/ask': 'bin/ask' is not an absolute path"},
      {shared, "could not start '" + shared + "': '" + shared + "' may be changed by others than its owner"},
  };
  for (const auto& c : cases) {
    auto got = run_command(kLimit, Program{c.program, {}}, "x", false);
    ASSERT_FALSE(got) << c.program;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(CommandModeProgram, ABareNameIsFoundInPath) {
  TempDir dir;
  script(dir, "vorsaline-test-ask", "echo found");
  ScopedEnv env({{"PATH", "relative/bin:" + dir.path().string()}});
  auto got = run_command(kLimit, Program{"vorsaline-test-ask", {}}, "", false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->answer, "found\n");
}

TEST(CommandModeProgram, OverrunningTheLimitOrBeingGivenUpKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  const auto sleeper = script(dir, "sleeper", "sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  // Long enough for a busy machine's shell to have started the grandchild and written its pid.
  auto got = run_command(std::chrono::milliseconds(1500), Program{sleeper, {}}, "x", false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "'" + sleeper + "' did not finish in 1s");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));

  fs::remove(pid_file);
  // The take is cancelled once the grandchild is there.
  got = run_command(kTimeLimit, Program{sleeper, {}}, "x", false, [&] {
    std::error_code ec;
    const auto size = fs::file_size(pid_file, ec);
    return !ec && size > 0;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "'" + sleeper + "' was stopped: the request was given up");
  grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));
}

TEST(CommandModeWeb, PostsTheRequestWithItsHeaders) {
  LocalServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = "answer to " + r.body;
    return reply;
  });
  for (bool transform : {false, true}) {
    auto got = run_command(kLimit, WebAddress{server.url("/hook?x=1")}, "what time is it?", transform);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->answer, "answer to what time is it?");
    EXPECT_FALSE(got->cut);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/hook?x=1");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(requests[0].header("X-Vorsaline-Request"), "command");
  EXPECT_EQ(requests[1].header("X-Vorsaline-Request"), "transform");
  EXPECT_EQ(requests[0].body, "what time is it?");
}

TEST(CommandModeWeb, StatusesRedirectsAndBodies) {
  LocalServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/missing") {
      reply.status = 404;
      reply.reason = "Gone Fishing";
    } else if (r.target == "/moved") {
      reply.status = 302;
      reply.reason = "Found";
      reply.headers = {{"Location", "/elsewhere"}};
    } else if (r.target == "/big") {
      reply.body = std::string(20000, 'y');
    } else if (r.target == "/unsent") {
      reply.status = 599;
      reply.reason = "Whatever";
    }
    return reply;
  });
  auto missing = run_command(kLimit, WebAddress{server.url("/missing")}, "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "answered 404 Not Found");
  auto unknown = run_command(kLimit, WebAddress{server.url("/unsent")}, "x", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "answered 599 <unknown status code>");
  auto moved = run_command(kLimit, WebAddress{server.url("/moved")}, "x", false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "answered 302 Found");
  auto big = run_command(kLimit, WebAddress{server.url("/big")}, "x", false);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->answer, std::string(kAnswerCap, 'y'));
  EXPECT_TRUE(big->cut);
  auto empty = run_command(kLimit, WebAddress{server.url("/empty")}, "x", false);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(command_outcome(empty), CommandOutcome(Done{}));
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/elsewhere") << "the redirect was followed";
}

TEST(CommandModeWeb, AddressesAreRedactedAndPlainHttpElsewhereIsWarnedAbout) {
  transcription_test::LogCapture log;
  const std::string local = "http://ana:pw-secret@127.0.0.1:" + std::to_string(vorsaline::testing::closed_port()) +
                            "/hook?token=tk-secret#frag";
  auto refused = run_command(kLimit, WebAddress{local}, "x", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("request failed: ")) << refused.error();
  EXPECT_EQ(refused.error().find("secret"), std::string::npos) << refused.error();
  EXPECT_FALSE(log.contains("plain http"));

  // 192.0.2.0/24 is reserved for examples; the request is given up before it could get anywhere.
  auto remote = run_command(kLimit, WebAddress{"http://ana:pw-secret@192.0.2.1:9/hook?token=tk-secret"}, "x", false,
                            [] { return true; });
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().find("secret"), std::string::npos) << remote.error();
  EXPECT_TRUE(log.contains("[command-mode] the request goes to http://192.0.2.1:9/hook over plain http, unencrypted"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace src_command_mode_test
}  // namespace vorsaline::command_mode
