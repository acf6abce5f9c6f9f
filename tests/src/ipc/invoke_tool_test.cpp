// The invoke tool answers one JSON line per command, in order, as the page would see them.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

// The tool starts the core's managers, which keep their files in the data folder: a fresh one.
std::string run(const std::string& args) {
  vorsaline::testing::TempDir home;
  std::string cmd = "env HOME=" + home.path().string() + " XDG_DATA_HOME=" + (home / "data").string() +
                    " HF_HOME=" + (home / "hf").string() + " " +
                    (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + " " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

TEST(InvokeTool, PrintsOneAnswerLinePerCommandInOrder) {
  auto out = run("change_binding '{\"id\":\"transcribe\"}' no_such_command");
  EXPECT_EQ(out,
            "{\"status\":\"error\",\"error\":\"invalid args `binding` for command `change_binding`: command change_binding "
            "missing required key binding\"}\n"
            "{\"status\":\"error\",\"error\":\"Command no_such_command not found\"}\n");
}

}  // namespace
