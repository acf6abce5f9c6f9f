// The invoke tool answers one JSON line per command, in order, as the page would see them.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace {

std::string run(const std::string& args) {
  std::string cmd = (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + " " + args + " 2>/dev/null";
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
