/*
 * Exercises the command table, the type notation, argument conversion, reply delivery and event
 * emission without a window. A dispatcher test builds a Dispatcher with its own way of running
 * tasks, registers a body whose signature agrees with the command table, sends a request by name
 * and reads the collected answers. Answers may arrive on another thread, so the collecting channel
 * guards them with a mutex and wakes the waiting test. A body or a managed state has to be
 * registered before the call that is meant to reach it.
 */
#include "src/ipc/dispatcher.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/commands/record_types.h"
#include "src/ipc/command_table.h"
#include "src/ipc/event_sink.h"
#include "tests/support/golden.h"

namespace vorsaline::ipc {
namespace src_ipc_dispatcher_test {
namespace {

using namespace std::chrono_literals;

// Records the answers a request got; waits for asynchronous ones.
class CapturingReply final : public ReplyChannel {
 public:
  void resolve(Json value) override { push("ok", value); }
  void reject(std::string error) override { push("error", Json(error)); }
  // Returns a copy made under the lock, so the caller can read it while a late answer is still
  // coming in. After 5 seconds it gives up and returns what is there, so callers check the size
  // before indexing. With n = 0 the condition already holds and it returns at once.
  std::vector<std::pair<std::string, Json>> wait(std::size_t n = 1) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 5s, [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  // Answers are appended and never overwritten, so a request that is answered twice shows up as
  // two entries instead of hiding the first.
  void push(std::string kind, Json v) {
    std::lock_guard lock(m_);
    answers_.emplace_back(std::move(kind), std::move(v));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> answers_;
};

// The channel is held by a shared pointer so that it can outlive this struct while a task on
// another thread still has to answer through it.
struct Call {
  std::shared_ptr<CapturingReply> reply = std::make_shared<CapturingReply>();
  bool matched = false;
};

// The returned flag only says whether the name was found. A refused argument still counts as
// matched, and its error comes through the reply.
Call invoke(Dispatcher& d, std::string name, Json args) {
  Call c;
  c.matched = d.dispatch_command(CommandRequest{std::move(name), std::move(args), Origin{"main"}, c.reply});
  return c;
}

// Runs asynchronous bodies on a plain thread per task, so tests need no global pool.
Dispatcher make_dispatcher() {
  // Nobody joins the detached thread, so a body that captures a test's locals by reference must
  // have answered before that test returns. That is why tests wait on the reply.
  return Dispatcher([](std::function<void()> task) { std::thread(std::move(task)).detach(); });
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
  auto rows = command_rows();
  // The total is pinned, so adding or removing a command means changing this number, and the async
  // count below if the command is async.
  EXPECT_EQ(rows.size(), 183u);
  std::set<std::string_view> names;
  int async = 0;
  for (const auto& r : rows) {
    // Inserting into the set reports false for a name that is already there, which is how a
    // duplicate row is caught.
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
    if (r.runs == Runs::async) ++async;
    for (const auto& p : r.parameters) EXPECT_TRUE(parse_type_notation(p.type)) << r.name << " " << p.type;
    // "none" marks a command without a result and is not type notation, so it is kept away from
    // the parser. "null" is different: it is a type that the notation accepts.
    if (r.result != "none") {
      EXPECT_TRUE(parse_type_notation(r.result)) << r.name << " " << r.result;
    }
  }
  // Counted apart from the total, so a command that changes from one kind to the other fails here
  // even though the table still has 183 rows.
  EXPECT_EQ(async, 33);
  // The menus wait for the main thread, so they never run on it.
  for (auto name : {"download_model", "get_history_entries", "transcribe_media", "play_test_sound", "open_engine_menu",
                    "open_microphone_menu"})
    EXPECT_EQ(find_command(name)->runs, Runs::async) << name;
  for (auto name : {"change_binding", "is_laptop", "get_dictation_key_conflicts"})
    EXPECT_EQ(find_command(name)->runs, Runs::sync) << name;
}

TEST(CommandTable, MetadataMatchesTheGoldenFile) {
  // Adds the record descriptions before the metadata is produced. Tests that need them make this
  // call themselves, because gtest can run any one of them alone.
  commands::add_record_types();
  // The indent of 2 and the final newline are part of the compared text, so changing either one
  // breaks the match just as a changed command does.
  EXPECT_TRUE(testing::matches_golden(metadata_json().dump(2) + "\n", "ipc/metadata.json"));
}

TEST(CommandTable, CamelCaseKeys) {
  struct {
    const char* snake;
    const char* camel;
  } cases[] = {{"provider_id", "providerId"}, {"base_url", "baseUrl"}, {"duration_secs", "durationSecs"},
               {"always_on", "alwaysOn"},     {"enabled", "enabled"},  {"ms", "ms"}};
  // An underscore disappears and the letter after it becomes upper case, so duration_secs becomes
  // durationSecs. A name without an underscore, such as ms, stays as it is.
  for (auto c : cases) EXPECT_EQ(camel_case(c.snake), c.camel);
}

TEST(TypeNotation, ParsesAndPrintsEveryForm) {
  for (const char* n : {"string", "u16 | null", "AudioDevice[]", "DictationWrap[] | null", "map string to u32", "null",
                        "ModelInfo | null"}) {
    auto t = parse_type_notation(n);
    ASSERT_TRUE(t) << n;
    // Printing has to give back the input character for character, so the spaces around the bar
    // are part of the notation.
    EXPECT_EQ(to_notation(*t), n);
  }
  // A space inside a name is refused, and so is a list suffix with no item type in front of it.
  EXPECT_FALSE(parse_type_notation("str ing"));
  EXPECT_FALSE(parse_type_notation("[]"));
}

TEST(Dispatcher, MatchesNamesExactlyOnly) {
  auto d = make_dispatcher();
  // There is no case folding, prefix matching or trimming: "change_binding " with its trailing
  // space is as unknown as the empty name.
  for (auto name : {"Change_binding", "change_bindin", "change_binding ", ""}) {
    auto c = invoke(d, name, Json::object());
    EXPECT_FALSE(c.matched) << name;
  }
  EXPECT_EQ(command_not_found_text("change_bindin"), "Command change_bindin not found");
}

TEST(Dispatcher, ArgumentConversionRules) {
  auto d = make_dispatcher();
  Json seen;
  // Registration passes only the types. The key ms, under which the body reads its argument and
  // which the errors quote, comes from the command's row in the table.
  ASSERT_TRUE(d.register_body("change_paste_delay_ms_setting", {"u64"}, "null", [&](const CommandContext& c) -> Result<Json> {
    seen = c.arg("ms");
    return Json(nullptr);
  }));
  ASSERT_TRUE(d.register_body("set_selected_channel", {"u16 | null"}, "null", [&](const CommandContext& c) -> Result<Json> {
    seen = c.arg("channel");
    return Json(nullptr);
  }));
  ASSERT_TRUE(d.register_body("change_binding", {"string", "string"}, "BindingResponse", [&](const CommandContext& c) -> Result<Json> {
    return Json{{"success", true}, {"binding", c.get<std::string>("binding")}};
  }));

  // For failures only the start of the text is compared, because several rows leave the
  // converter's own wording open. The ms rows show that u64 takes no sign, fraction or numeric
  // string. 70000 fails because u16 ends at 65535. A missing key is an error for u64 but not for
  // "u16 | null", and an unknown key such as extra is ignored.
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string error_start;
  } cases[] = {
      {"change_paste_delay_ms_setting", {{"ms", 5}}, true, ""},
      {"change_paste_delay_ms_setting", {{"ms", -5}}, false, "invalid args `ms` for command `change_paste_delay_ms_setting`: "},
      {"change_paste_delay_ms_setting", {{"ms", 1.5}}, false, "invalid args `ms` for command `change_paste_delay_ms_setting`: "},
      {"change_paste_delay_ms_setting", {{"ms", "5"}}, false, "invalid args `ms` for command `change_paste_delay_ms_setting`: "},
      {"change_paste_delay_ms_setting", Json::object(), false,
       "invalid args `ms` for command `change_paste_delay_ms_setting`: command change_paste_delay_ms_setting missing required key ms"},
      {"change_paste_delay_ms_setting", {{"ms", nullptr}}, false,
       "invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: null"},
      {"set_selected_channel", {{"channel", 70000}}, false, "invalid args `channel` for command `set_selected_channel`: "},
      {"set_selected_channel", {{"channel", 1}}, true, ""},
      {"set_selected_channel", Json::object(), true, ""},
      {"set_selected_channel", {{"channel", nullptr}}, true, ""},
      {"change_binding", {{"id", "transcribe"}}, false,
       "invalid args `binding` for command `change_binding`: command change_binding missing required key binding"},
      {"change_binding", {{"id", 7}, {"binding", "ctrl+space"}}, false, "invalid args `id` for command `change_binding`: "},
      {"change_binding", {{"id", "transcribe"}, {"binding", "ctrl+space"}, {"extra", 1}}, true, ""},
  };
  for (const auto& c : cases) {
    auto call = invoke(d, c.command, c.args);
    ASSERT_TRUE(call.matched);
    auto answers = call.reply->wait();
    ASSERT_EQ(answers.size(), 1u) << c.command << " " << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(answers[0].first, "ok") << c.command << " " << c.args.dump() << " -> " << answers[0].second.dump();
    } else {
      EXPECT_EQ(answers[0].first, "error") << c.args.dump();
      EXPECT_TRUE(answers[0].second.get<std::string>().starts_with(c.error_start)) << answers[0].second.dump();
    }
  }
  // A missing nullable argument reaches the body as null, the same as one sent as null.
  auto none = invoke(d, "set_selected_channel", Json::object());
  none.reply->wait();
  EXPECT_TRUE(seen.is_null());
}

TEST(Dispatcher, ConversionErrorsNeverQuoteTheValue) {
  // An argument may be a key or a password, so the message may name the kind of value but not its
  // content. Searching for a fragment also catches a value that is quoted only in part.
  auto r = convert_argument(Json("sk-SECRET-KEY"), *parse_type_notation("u32"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
}

TEST(Dispatcher, RawBytesPayloadIsRefused) {
  auto d = make_dispatcher();
  ASSERT_TRUE(d.register_body("change_audio_feedback_setting", {"bool"}, "null", [](const CommandContext&) -> Result<Json> { return Json(nullptr); }));
  auto reply = std::make_shared<CapturingReply>();
  // The name is known, so the dispatch reports a match, and the refusal arrives as an ordinary
  // error answer. Bytes have no keys to look up, hence the message names the parameter that was
  // wanted.
  ASSERT_TRUE(d.dispatch_command(CommandRequest{"change_audio_feedback_setting", RawBytes{{1, 2}}, Origin{}, reply}));
  auto a = reply->wait();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].second, "invalid args `enabled` for command `change_audio_feedback_setting`: command "
                         "change_audio_feedback_setting expected a value for key enabled but the IPC call used a bytes payload");
}

TEST(Dispatcher, RegistrationRefusesASignatureThatDisagreesWithTheTable) {
  auto d = make_dispatcher();
  auto body = [](const CommandContext&) -> Result<Json> { return Json(nullptr); };
  // The refusals cover one disagreement each: a narrower integer, an extra parameter, another
  // result type and a name that is not in the table.
  EXPECT_FALSE(d.register_body("change_paste_delay_ms_setting", {"u32"}, "null", body));
  EXPECT_FALSE(d.register_body("change_paste_delay_ms_setting", {"u64", "bool"}, "null", body));
  EXPECT_FALSE(d.register_body("change_paste_delay_ms_setting", {"u64"}, "bool", body));
  EXPECT_FALSE(d.register_body("no_such_command", {}, "null", body));
  // This comes after the refusals on purpose: a refused attempt must not occupy the command, while
  // a successful one blocks the next.
  EXPECT_TRUE(d.register_body("change_paste_delay_ms_setting", {"u64"}, "null", body));
  EXPECT_FALSE(d.register_body("change_paste_delay_ms_setting", {"u64"}, "null", body)) << "second body for one command";
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTaskEvenOnBadArguments) {
  std::vector<std::function<void()>> queued;
  // This runner only stores the task, so the test decides when it runs and can look at the reply
  // before that.
  Dispatcher d([&](std::function<void()> task) { queued.push_back(std::move(task)); });
  ASSERT_TRUE(d.register_body("play_test_sound", {"string"}, "none", [](const CommandContext&) -> Result<Json> { return Json(nullptr); }));
  auto call = invoke(d, "play_test_sound", Json{{"soundType", 3}});
  EXPECT_TRUE(call.matched);
  // Even an error known from the arguments alone must wait for the task, so an async command does
  // not answer from inside the dispatch call.
  EXPECT_TRUE(call.reply->wait(0).empty()) << "answered before the task ran";
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  auto a = call.reply->wait();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "error");
  EXPECT_TRUE(a[0].second.get<std::string>().starts_with("invalid args `soundType` for command `play_test_sound`: "));
}

TEST(Dispatcher, AThrowingBodyAnswersOnceWithAnError) {
  auto d = make_dispatcher();
  ASSERT_TRUE(d.register_body("play_test_sound", {"string"}, "none",
                              [](const CommandContext&) -> Result<Json> { throw std::runtime_error("device vanished"); }));
  auto call = invoke(d, "play_test_sound", Json{{"soundType", "start"}});
  auto a = call.reply->wait();
  // The first wait returns as soon as one answer is there. The pause gives a wrong second answer
  // time to arrive before the list is read again.
  std::this_thread::sleep_for(50ms);
  a = call.reply->wait();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "error");
  EXPECT_NE(a[0].second.get<std::string>().find("device vanished"), std::string::npos);
}

TEST(Dispatcher, ManagedStateMustBeRegisteredFirst) {
  auto d = make_dispatcher();
  ASSERT_TRUE(d.register_body("get_available_models", {}, "ModelInfo[]", [](const CommandContext& c) -> Result<Json> {
    // The state is looked up by its key when the body runs, not at registration. So the same body
    // fails before manage is called and works after it.
    return Json(*c.state<int>("modelManager"));
  }));
  auto before = invoke(d, "get_available_models", Json::object());
  auto a = before.reply->wait();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "error");
  auto text = a[0].second.get<std::string>();
  EXPECT_NE(text.find("modelManager"), std::string::npos);
  EXPECT_NE(text.find("get_available_models"), std::string::npos);
  d.state().manage("modelManager", std::make_shared<int>(42));
  auto after = invoke(d, "get_available_models", Json::object());
  // The body is declared to return ModelInfo[] but gives 42, and the answer is still 42: the
  // result is not checked against the declared type.
  EXPECT_EQ(after.reply->wait()[0].second, 42);
}

TEST(Dispatcher, CommandsWithoutResultAnswerNull) {
  auto d = make_dispatcher();
  ASSERT_TRUE(d.register_body("open_settings_from_hud", {}, "none", [](const CommandContext&) -> Result<Json> { return Json("ignored"); }));
  // A command without parameters accepts null in place of an argument object. The body's "ignored"
  // is dropped because its declared result is "none".
  auto a = invoke(d, "open_settings_from_hud", nullptr).reply->wait();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "ok");
  EXPECT_TRUE(a[0].second.is_null());
}

TEST(EventSink, TypedEventsUseTheirRegisteredNames) {
  RecordingEventSink sink;
  EXPECT_TRUE(emit_typed(sink, "HistoryUpdatePayload", Json{{"action", "added"}}));
  EXPECT_FALSE(emit_typed(sink, "NoSuchPayload", Json::object()));
  sink.emit_to("recording_overlay", "mic-level", Json::array({0.1, 0.2}));
  auto events = sink.take();
  // Three calls leave two events, because an unknown payload type returns false and records
  // nothing. Only the event sent with emit_to carries a window label.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  EXPECT_FALSE(events[0].window_label);
  EXPECT_EQ(events[1].window_label, "recording_overlay");
}

}  // namespace
}  // namespace src_ipc_dispatcher_test
}  // namespace vorsaline::ipc
