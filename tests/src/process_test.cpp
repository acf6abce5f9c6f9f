/*
 * Runs real shells and programs through run_process and checks how their end is reported, how the
 * three streams are carried, what a time limit does and what a child inherits. Most tests build a
 * request with shell(), change a field or two, and read the exit code, signal, timed_out and
 * captured text from the result. A result without a value means the program could not be started;
 * a child that fails or is killed still gives a value. The tests need Linux with /proc, and some
 * depend on real time passing.
 */
#include "src/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorsaline {
namespace src_process_test {
namespace {

// The third field of the stat file is the process state, Z for a zombie. Splitting at blanks works
// here because the command name, sleep, has none. If the process is gone the file does not open,
// state stays empty and the answer is false.
bool dead_but_unreaped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

ProcessRequest shell(std::string script) {
  ProcessRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  // A child that gets stuck is ended after 5 seconds and shows as timed_out instead of hanging the
  // test run.
  r.timeout = std::chrono::milliseconds(5000);
  return r;
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    // A child ends in one of two ways, so one of these is set and the other empty: a shell that
    // sends itself signal 9 has a signal and no exit code.
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -9 $$", std::nullopt, 9},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = run_process(shell(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Process, FeedsStdinAndCapturesBothStreams) {
  // cat ends only at end of file, so this also shows that the input pipe is closed once the data
  // is written.
  ProcessRequest r = shell("cat; echo oops >&2");
  r.stdin_data = std::string("Grüße, 你好\n");
  auto out = run_process(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "Grüße, 你好\n");
  EXPECT_EQ(out->err, "oops\n");
}

TEST(Process, WithoutInputTheChildReadsEndOfFile) {
  auto out = run_process(shell("cat; echo done"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "done\n");
}

TEST(Process, ChildThatIgnoresLargeInputDoesNotHangOrKillUs) {
  ProcessRequest r = shell("exit 0");
  // 4 MiB is far more than a pipe holds, so the write meets a closed reader. Under the default
  // action for SIGPIPE that would end the test process.
  r.stdin_data = std::string(4 << 20, 'x');
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild";
  // The first sleep goes to the background and $! is its pid; the second keeps the shell itself
  // alive until the limit passes.
  ProcessRequest r = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  // Long enough for a busy machine's shell to have started the grandchild and written its pid.
  r.timeout = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // kill(0, 0) addresses the caller's own process group and succeeds, so a pid that was not read
  // has to stop the test here.
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed; as an orphan it is reaped by init, so wait briefly for it to vanish.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. A zombie still answers, hence the second
    // check. The loop waits up to 100 times 20 ms, two seconds.
    gone = kill(grandchild, 0) != 0 || dead_but_unreaped(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, GrandchildHoldingTheOutputDoesNotOutlastTheDeadline) {
  // The shell ends at once, but the background sleep inherits its output and holds the pipe open,
  // so end of file does not come. Reading stops at the limit, and timed_out stays false because
  // the child itself had ended.
  ProcessRequest r = shell("sleep 30 & echo hi");
  r.timeout = std::chrono::milliseconds(400);
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "hi\n");
}

TEST(Process, WithoutATimeLimitTheProgramRunsToItsEndAndAGrandchildGetsTwoSeconds) {
  ProcessRequest r = shell("sleep 0.3; echo slow");
  r.timeout.reset();
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->out, "slow\n");

  r = shell("sleep 30 & echo hi");
  r.timeout.reset();
  const auto start = std::chrono::steady_clock::now();
  out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "hi\n");
  // A wide bound for a slow machine, still far below the 30 seconds of the sleep that holds the
  // pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Process, SecretsStayOutOfTheChildEnvironment) {
  setenv("VORSALINE_TRANSCRIPTION_API_KEY", "sk-do-not-leak", 1);
  ProcessRequest r;
  r.program = "/usr/bin/env";
  r.extra_env = {"VORSALINE_REQUEST=command"};
  auto out = run_process(r);
  // Done before the assertions, since a failing ASSERT leaves the test and the variable would stay
  // set for later ones.
  unsetenv("VORSALINE_TRANSCRIPTION_API_KEY");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.find("sk-do-not-leak"), std::string::npos);
  EXPECT_NE(out->out.find("PATH="), std::string::npos);
  EXPECT_NE(out->out.find("VORSALINE_REQUEST=command"), std::string::npos);

  // A key's name alone is not enough: OPENAI_API_KEY is let through, and so is VORSALINE_REQUEST,
  // which has the program's prefix but names no key or token.
  for (auto [name, secret] : {std::pair{"VORSALINE_TRANSCRIPTION_API_KEY", true}, {"VORSALINE_SECRET_TOKEN", true},
                              {"VORSALINE_REQUEST", false}, {"OPENAI_API_KEY", false}, {"PATH", false}})
    EXPECT_EQ(is_secret_variable(name), secret) << name;
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // $$ is the shell's pid, so the list shows what the shell was given and not the descriptor ls
  // opens to read the folder.
  auto out = run_process(shell("ls /proc/$$/fd"));
  close(leaked);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "0\n1\n2\n");
}

TEST(Process, OutputIsCapped) {
  ProcessRequest r = shell("head -c 3000000 /dev/zero");
  r.output_cap = 1000;
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);
  // Reading has to go on past the cap. If it stopped at 1000 bytes, head would block on a full
  // pipe or die of SIGPIPE, and the exit code would not be 0.
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, ErrorOutputCanKeepItsEnd) {
  ProcessRequest r = shell("head -c 300000 /dev/zero | tr '\\0' x >&2; echo last line >&2; echo out");
  r.output_cap = 1000;
  r.err_keeps_tail = true;
  auto out = run_process(r);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->err.size(), 1000u);
  // "last line" and its newline take 10 bytes, so the 1000 kept are 990 x's and then that line.
  EXPECT_TRUE(out->err.ends_with("xxxlast line\n"));
  EXPECT_TRUE(out->err_truncated);
  EXPECT_EQ(out->out, "out\n");
  // The cap and the truncation flag belong to one stream: the short standard output is whole.
  EXPECT_FALSE(out->out_truncated);
}

TEST(Process, AProgramThatCannotStartIsAnError) {
  ProcessRequest r;
  r.program = "/nonexistent/program";
  auto out = run_process(r);
  ASSERT_FALSE(out);
  // The caller gets the system's error text, not an exit code such as a shell's 127.
  EXPECT_EQ(out.error(), "No such file or directory");
}

TEST(Process, ChecksTheProgramPath) {
  testing::TempDir dir;
  auto plain = dir.path() / "plain";
  // Created without execute permission, and closed at the end of the statement. The folder /tmp
  // below is the opposite case: its execute bits do not make it a program.
  std::ofstream(plain) << "x";
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"/bin/sh", true}, {"bin/sh", false}, {"", false}, {"/tmp", false}, {plain.string(), false},
               {"/nonexistent", false}};
  for (const auto& c : cases) EXPECT_EQ(check_executable(c.path).has_value(), c.ok) << c.path;
}

}  // namespace
}  // namespace src_process_test
}  // namespace vorsaline
