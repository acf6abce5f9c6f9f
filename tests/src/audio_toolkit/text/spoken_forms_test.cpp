/*
 * Checks the built-in rules that turn spoken technical terms into their written form, and the app
 * lists that decide which rules apply. A JSON document embedded in the program is parsed into
 * rules, each with a target, a gate and its spoken forms. The id of the app in use opens or closes
 * the gate, the open rules become pairs of spoken and written text, and the user's own
 * replacements take precedence over a built-in form. An app id that is absent or unknown leaves
 * just the rules that hold everywhere.
 */
#include "src/audio_toolkit/text/spoken_forms.h"

#include <gtest/gtest.h>

#include <ostream>

#include <set>

#include "src/audio_toolkit/text/code_apps.h"

namespace vorsaline::spoken_syntax {
namespace src_audio_toolkit_text_spoken_forms_test {
namespace {

const std::optional<std::string> kNoApp;
// An app outside the code list, so it must behave like no app at all.
const std::optional<std::string> kWriter = std::string("org.gnome.Evolution");
const std::optional<std::string> kVsCode = std::string("com.microsoft.VSCode");

TEST(SpokenFormsRules, EmbeddedFileLoads) {
  const auto& rules = RULES();
  // The totals are fixed on purpose: adding or removing a rule means updating the numbers here,
  // and a document that failed to parse would show up as 0 rules.
  ASSERT_EQ(rules.size(), 346u);
  std::size_t everywhere = 0;
  std::set<std::string> forms;
  std::size_t form_count = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].gate == Gate::everywhere) ++everywhere;
    if (i > 0) {
      // Rules are kept sorted by target. Equal neighbours pass, so two rules may share a target,
      // for instance under different gates.
      EXPECT_LE(rules[i - 1].target, rules[i].target);
    }
    for (const auto& f : rules[i].spokenForms) {
      forms.insert(f);
      ++form_count;
    }
  }
  EXPECT_EQ(everywhere, 259u);
  EXPECT_EQ(form_count, 347u);
  // The set drops repeats, so both sizes match only if no form occurs twice, in one rule or across
  // two. A repeated form would make the written result depend on rule order.
  EXPECT_EQ(forms.size(), form_count) << "a spoken form occurs twice";
  // Both calls must give the same object: the rules are built once and shared.
  EXPECT_EQ(&RULES(), &RULES());
}

TEST(SpokenFormsRules, BrokenDocumentsGiveNoRules) {
  const char* good_rule = R"({"target": "API", "gate": "everywhere", "spokenForms": ["a p i"]})";
  // An unknown key beside the expected ones, here "gates", does not spoil the document.
  EXPECT_EQ(parse_rules(std::string(R"({"schemaVersion": 1, "gates": {"x": 1}, "rules": [)") + good_rule + "]}").size(),
            1u);
  // Parsing is all or nothing: one invalid rule also discards the valid one before it. The version
  // must be the integer 1, so 1.0 and "1" are refused, and so is a key that appears twice in one
  // object.
  const std::vector<std::string> broken = {
      "",
      "{",
      "[]",
      R"({"rules": []})",
      R"({"schemaVersion": 1})",
      R"({"schemaVersion": 2, "rules": []})",
      R"({"schemaVersion": 1.0, "rules": []})",
      R"({"schemaVersion": -1, "rules": []})",
      R"({"schemaVersion": "1", "rules": []})",
      R"({"schemaVersion": 1, "schemaVersion": 1, "rules": []})",
      std::string(R"({"schemaVersion": 1, "rules": [)") + good_rule + "], \"rules\": []}",
      std::string(R"({"schemaVersion": 1, "rules": [)") + good_rule + R"(, {"target": "X", "gate": "nowhere", "spokenForms": []}]})",
      R"({"schemaVersion": 1, "rules": [{"target": "X", "gate": "everywhere"}]})",
      R"({"schemaVersion": 1, "rules": [{"target": 3, "gate": "everywhere", "spokenForms": []}]})",
      R"({"schemaVersion": 1, "rules": [{"target": "X", "target": "Y", "gate": "everywhere", "spokenForms": []}]})",
      R"({"schemaVersion": 1, "rules": [{"target": "X", "gate": "everywhere", "spokenForms": [1]}]})",
  };
  for (const auto& doc : broken) EXPECT_TRUE(parse_rules(doc).empty()) << doc;
}

TEST(SpokenFormsRules, TechnicalPairsFollowTheGate) {
  std::vector<Rule> rules = {{"API", Gate::everywhere, {"a p i"}},
                             {"JavaScript", Gate::code_apps, {"java script"}},
                             {"MongoDB", Gate::everywhere, {"mongo d b", "mongo db"}}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // One pair per spoken form, in rule order, so MongoDB appears twice. JavaScript is missing
  // because its gate is closed.
  EXPECT_EQ(technical_pairs(rules, false), (Pairs{{"a p i", "API"}, {"mongo d b", "MongoDB"}, {"mongo db", "MongoDB"}}));
  EXPECT_EQ(technical_pairs(rules, true).size(), 4u);
  // With the gate open the pair takes its rule's place in the order and is not appended at the
  // end.
  EXPECT_EQ(technical_pairs(rules, true)[1].second, "JavaScript");
}

struct Case {
  const char* input;
  // Decides the gate. "java script" is rewritten for a code editor or a chat app from the code
  // list, and stays as spoken for a mail program or no app.
  std::optional<std::string> app;
  const char* output;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }

class TechnicalWords : public ::testing::TestWithParam<Case> {};

TEST_P(TechnicalWords, WritesSpokenForms) {
  // The empty list means no user entries, so nothing overrides the built-in forms here.
  EXPECT_EQ(replace_technical_words(GetParam().input, GetParam().app, {}), GetParam().output);
}

// Forms match across letter case but only as whole words: "ha p in" contains the letters of "a p
// i" and still stays. In "open a i a p i" both terms are found side by side without sharing a
// letter. Punctuation, emoji and words of other languages around a form are kept.
INSTANTIATE_TEST_SUITE_P(
    Dictation, TechnicalWords,
    ::testing::Values(Case{"we call the a p i over h t t p s", kWriter, "we call the API over HTTPS"},
                      Case{"use java script", kWriter, "use java script"},
                      Case{"use java script", kVsCode, "use JavaScript"},
                      Case{"use java script", std::string("code"), "use JavaScript"},
                      Case{"use java script", std::string("com.openai.chat"), "use JavaScript"},
                      Case{"use java script", kNoApp, "use java script"},
                      Case{"mongo db and mongo d b", kNoApp, "MongoDB and MongoDB"},
                      Case{"ha p in", kNoApp, "ha p in"},
                      Case{"A P I.", kNoApp, "API."},
                      Case{"the open a i a p i", kNoApp, "the OpenAI API"},
                      Case{"c plus plus and c sharp", kNoApp, "C++ and C#"},
                      Case{"Wir nutzen git hub und post gres", kNoApp, "Wir nutzen GitHub und Postgres"},
                      Case{"On déploie sur a w s avec docker", kNoApp, "On déploie sur AWS avec docker"},
                      Case{"Мы используем a p i", kNoApp, "Мы используем API"},
                      Case{"🚀 git hub 🚀", kNoApp, "🚀 GitHub 🚀"},
                      Case{"", kNoApp, ""}));

TEST(TechnicalWordsOverride, UserEntryForTheSameFormWins) {
  std::vector<text::WordReplacement> mine = {{"Git Hub", "Git-Hub"}};
  // The user's entry only switches the built-in form off, whatever its letter case. Its own
  // replacement is not written here, so "git hub" comes out unchanged.
  EXPECT_EQ(replace_technical_words("push to git hub", kNoApp, mine), "push to git hub");
  // The override covers that one form; other built-in forms still work.
  EXPECT_EQ(replace_technical_words("push to git lab", kNoApp, mine), "push to GitLab");
  // Keys are taken as stored: a padded entry is another key.
  EXPECT_EQ(replace_technical_words("push to git hub", kNoApp, {{" git hub", "x"}}), "push to GitHub");
}

struct AppCase {
  const char* id;
  bool code;
  bool chat;
};

// Names the case in test listings.
void PrintTo(const AppCase& c, std::ostream* os) { *os << c.id; }

class CodeApps : public ::testing::TestWithParam<AppCase> {};

TEST_P(CodeApps, Classifies) {
  // The classifiers take an optional id, so an empty string is a present id that matches nothing,
  // unlike the absent one tested below.
  std::optional<std::string> id = std::string(GetParam().id);
  EXPECT_EQ(is_code_app(id), GetParam().code) << GetParam().id;
  EXPECT_EQ(is_chat_app(id), GetParam().chat) << GetParam().id;
}

// Ids compare without regard to letter case, either whole or by prefix. "com.JetBrains.PyCharm"
// matches by prefix while "com.jetbrains" alone is too short, and "com.microsoft.VSCode2" and
// "codex" fail because their entries need the exact id. The two chat apps count as code apps as
// well.
INSTANTIATE_TEST_SUITE_P(
    Ids, CodeApps,
    ::testing::Values(AppCase{"com.JetBrains.PyCharm", true, false}, AppCase{"COM.APPLE.TERMINAL", true, false},
                      AppCase{"com.jetbrains", false, false}, AppCase{"com.microsoft.VSCode2", false, false},
                      AppCase{"com.openai.chat", true, true}, AppCase{"COM.ANTHROPIC.CLAUDEFORDESKTOP", true, true},
                      AppCase{"code", true, false}, AppCase{"Code", true, false},
                      AppCase{"jetbrains-idea", true, false}, AppCase{"jetbrains-pycharm-ce", true, false},
                      AppCase{"sublime_text", true, false}, AppCase{"org.gnome.gedit", true, false},
                      AppCase{"kate", true, false}, AppCase{"emacs", true, false}, AppCase{"nvim-qt", true, false},
                      AppCase{"gnome-terminal-server", true, false}, AppCase{"kitty", true, false},
                      AppCase{"firefox", false, false}, AppCase{"codex", false, false}, AppCase{"", false, false}));

TEST(CodeAppsTable, NoAbsentAppAndEveryEntryNamed) {
  EXPECT_FALSE(is_code_app(std::nullopt));
  for (const auto& app : code_apps()) {
    EXPECT_FALSE(app.editor.empty());
    // A trailing star marks a prefix entry; other entries must match in full.
    if (app.id.ends_with('*')) {
      for (char c : app.id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "prefix entries compare lowercased: " << app.id;
    }
    // Probes the table with an id made for this entry: the star is replaced by an x, so a prefix
    // "abc*" is looked up as "abcx". Comparing addresses and not contents shows that this very
    // entry answered, and not an earlier one that also matches.
    EXPECT_EQ(find_code_app(app.id.ends_with('*') ? std::string(app.id.substr(0, app.id.size() - 1)) + "x"
                                                  : std::string(app.id)),
              &app)
        << "entry shadowed by an earlier one: " << app.id;
  }
}

}  // namespace
}  // namespace src_audio_toolkit_text_spoken_forms_test
}  // namespace vorsaline::spoken_syntax
