/*
 * Checks the table that maps shortcut ids to actions by pressing and releasing every entry and
 * comparing what comes out. The actions are built over a recording service, so a press travels
 * from the looked-up action into the recorder as one line of text, and the test compares those
 * lines. The recorder is shared between the test and the map, which is why it is emptied before
 * each press and release. The "test" entry calls no service, so its effect is read from the
 * captured log instead.
 */
#include "src/actions/action_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/src/shortcut/fake_host.h"

namespace vorsaline::actions {
namespace src_actions_action_table_test {
namespace {

using shortcut::testing::FakeHost;
using shortcut::testing::LogCapture;

class RecordingServices final : public ActionServices {
 public:
  void transcribe_start(ShortcutHost&, std::string_view b, std::string_view s, bool pp, bool cmd) override {
    // fmt prints the flags as true or false, so a single string comparison covers the operation,
    // both texts and both flags; swapping the two flags shows up as a mismatch.
    calls.push_back(fmt::format("transcribe_start {} {} post_process={} command={}", b, s, pp, cmd));
  }
  void transcribe_stop(ShortcutHost&, std::string_view b, std::string_view s, bool pp, bool cmd) override {
    calls.push_back(fmt::format("transcribe_stop {} {} post_process={} command={}", b, s, pp, cmd));
  }
  void cancel_current_operation(ShortcutHost&) override { calls.push_back("cancel"); }
  void undo_last_insertion(ShortcutHost&) override { calls.push_back("undo"); }
  void flip_stamp(ShortcutHost&) override { calls.push_back("flip_stamp"); }
  void switch_model(ShortcutHost&) override { calls.push_back("switch_model"); }
  std::vector<std::string> calls;
};

// Expected recorder contents after a press and after a release. An empty list is a claim too: that
// edge must reach no service at all.
struct Row {
  std::string id;
  std::vector<std::string> on_press;
  std::vector<std::string> on_release;
};

TEST(ActionTable, EachRowReachesItsOperation) {
  auto services = std::make_shared<RecordingServices>();
  const ActionMap map = make_action_map(services);
  // Equals the number of rows below, so an action added to the map without a row fails here
  // instead of going untested.
  EXPECT_EQ(map.size(), 8u);
  FakeHost app;
  const std::vector<Row> rows = {
      {"transcribe",
       {"transcribe_start transcribe Ctrl+Space post_process=false command=false"},
       {"transcribe_stop transcribe Ctrl+Space post_process=false command=false"}},
      {"transcribe_with_post_process",
       {"transcribe_start transcribe_with_post_process Ctrl+Space post_process=true command=false"},
       {"transcribe_stop transcribe_with_post_process Ctrl+Space post_process=true command=false"}},
      {"transcribe_command",
       {"transcribe_start transcribe_command Ctrl+Space post_process=false command=true"},
       {"transcribe_stop transcribe_command Ctrl+Space post_process=false command=true"}},
      {"cancel", {"cancel"}, {}},
      {"undo", {"undo"}, {}},
      {"flip_stamp", {"flip_stamp"}, {}},
      {"switch_model", {"switch_model"}, {}},
      {"test", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ShortcutAction* action = find_action(map, row.id);
    // A missing id has to end the test here, since the next step calls through the pointer.
    ASSERT_NE(action, nullptr);
    services->calls.clear();
    action->start(app, row.id, "Ctrl+Space");
    EXPECT_EQ(services->calls, row.on_press);
    services->calls.clear();
    action->stop(app, row.id, "Ctrl+Space");
    EXPECT_EQ(services->calls, row.on_release);
  }
  // The three dictation rows share one kind of action, differing only in their flags.
  auto* plain = dynamic_cast<TranscribeAction*>(find_action(map, "transcribe"));
  auto* command = dynamic_cast<TranscribeAction*>(find_action(map, "transcribe_command"));
  // dynamic_cast yields null both for a missing id and for an action of another kind, so this also
  // proves the type before the flags are read.
  ASSERT_TRUE(plain && command);
  EXPECT_FALSE(plain->command());
  EXPECT_TRUE(command->command());
}

TEST(ActionTable, UnknownIdFindsNothing) {
  const ActionMap map = make_action_map(std::make_shared<RecordingServices>());
  EXPECT_EQ(find_action(map, "paste_last_by_hand"), nullptr);
  EXPECT_EQ(find_action(map, ""), nullptr);
}

TEST(ActionTable, TestActionLogsItsEdges) {
  // Created ahead of the two calls so that both lines land in it.
  LogCapture logs{std::string(kTarget)};
  const ActionMap map = make_action_map(std::make_shared<RecordingServices>());
  FakeHost app;
  find_action(map, "test")->start(app, "test", "Alt+T");
  find_action(map, "test")->stop(app, "test", "Alt+T");
  // Whole-vector equality: an extra line, or the two in the wrong order, fails as well.
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"info Shortcut ID 'test': Started - Alt+T (App: Vorsaline)",
                                                   "info Shortcut ID 'test': Stopped - Alt+T (App: Vorsaline)"}));
}

}  // namespace
}  // namespace src_actions_action_table_test
}  // namespace vorsaline::actions
