// The settings page's two questions, asked through the invoke tool as the page asks them: the words
// of the spoken commands for an interface language, and the kind of a command-mode target.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json_util.h"
#include "tests/support/invoke_tool.h"
#include "tests/support/temp_dir.h"

namespace src_shortcut_page_queries_invoke_test {
namespace {

using vorsaline::Json;

using vorsaline::testing::run_invoke_tool;
using Calls = std::vector<std::pair<std::string, Json>>;

// The envelope the invoke tool puts around a successful answer; a null inside it is still a
// success.
Json ok(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }

// All three phrases are always present in the answer, whatever the locale.
Json words(const char* new_line, const char* new_paragraph, const char* scratch_that) {
  return ok(Json{{"new_line", new_line}, {"new_paragraph", new_paragraph}, {"scratch_that", scratch_that}});
}

// The cases go from an exact locale to no match at all. zh-TW has words of its own, different from
// plain zh, while the unknown xx-YY ends at English.
TEST(PageQueriesInvoke, SpokenCommandWordsFollowTheLocaleThenItsLanguageThenEnglish) {
  vorsaline::testing::TempDir home;
  const Json english = words("new line", "new paragraph", "scratch that");
  struct Case {
    const char* locale;
    Json want;
  } cases[] = {
      // Undo phrases of other languages only serve recognition: these show the English one.
      {"sv", words("ny rad", "nytt stycke", "scratch that")},
      {"ko", words("줄 바꿈", "새로운 단락", "scratch that")},
      {"pt-BR", words("nova linha", "novo parágrafo", "scratch that")},
      {"zh-TW", words("換行", "新增段落", "scratch that")},
      {"zh", words("换行", "新段落", "scratch that")},
      {"EN", english},
      {"", english},
      {"xx-YY", english},
  };
  Calls calls;
  // All questions go into a single run of the tool, and the answers come back in the same order,
  // so an index pairs each answer with its case.
  for (const auto& c : cases) calls.emplace_back("spoken_command_words", Json{{"locale", c.locale}});
  const auto out = run_invoke_tool(home, calls).answers;
  // Has to hold before the loop, which indexes the cases by answer.
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].want) << cases[i].locale;
}

// Null means that the target is neither kind. That covers blank text, a scheme with nothing after
// it, an address with a space inside and a command with an unclosed quote. Outer spaces and the
// letter case of the scheme do not matter.
TEST(PageQueriesInvoke, CommandModeTargetKindReadsTheTargetLikeCommandMode) {
  vorsaline::testing::TempDir home;
  struct Case {
    const char* target;
    Json want;
  } cases[] = {
      {"", ok(nullptr)},
      {"   ", ok(nullptr)},
      {" HTTPS://Hooks.Example.net/run ", ok("address")},
      {"https://", ok(nullptr)},
      {"https://example.net/a b", ok(nullptr)},
      {"~/bin/ask --quick", ok("command")},
      {"ask \"open", ok(nullptr)},
  };
  Calls calls;
  for (const auto& c : cases) calls.emplace_back("command_mode_target_kind", Json{{"target", c.target}});
  const auto out = run_invoke_tool(home, calls).answers;
  ASSERT_EQ(out.size(), std::size(cases));
  // The target is printed on failure, since the position alone says little.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].want) << cases[i].target;
}

}  // namespace
}  // namespace src_shortcut_page_queries_invoke_test
