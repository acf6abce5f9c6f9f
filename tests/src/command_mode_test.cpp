#include "src/command_mode.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vorsaline::command_mode {
namespace {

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

}  // namespace
}  // namespace vorsaline::command_mode
