// The take's text stage: command mode (the command key, transforms of the selection read through the
// real probes, the wake phrase) with sh-script targets, the spoken commands (the whole-take
// scratch in any language, the commands carried out with the model's pauses, the setting that turns
// them off), the stamp override, the application brought back to the front, Chinese script and the
// dictation wrap.
#include "src/actions/text_stage.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_frontmost_app.h"
#include "platform/fake/fake_keyboard_grab.h"
#include "src/actions/cancelled_take.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/dictation_journal.h"
#include "tests/src/http/local_server.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/src/paste_stage/fake_dictation_host.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::actions {
namespace src_actions_text_stage_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::FakeDictationHost;
using vorsaline::testing::TempDir;

// An engaged span is what makes post_process_take treat the take as live, while a stored take
// passes std::nullopt. The default times will do here because the tests that use it check no text
// that prints them.
const std::optional<TakeSpan> kLive = TakeSpan{};

// The fake host with the real selection probe over a scripted field, and a target folder.
class CommandHost : public FakeDictationHost {
 public:
  CommandHost() : FakeDictationHost(false) {
    // The process id is the one select() focuses its field under, so the probes find the scripted
    // field in the application that is in front. Changing one without the other would cut the
    // selection off from that application.
    front.front = platform::FrontmostProcess{"gedit", "/usr/bin/gedit", 4242};
    // The blanks around the name are deliberate: the transform test expects the request to say
    // "App: Text Editor", so the name has to be trimmed on the way.
    front_app = focused_text::FrontmostApp{"gedit", "  Text Editor "};
    settings_record.command_mode = true;
    settings_record.command_mode_wake_phrase = "hey computer";
  }
  // Answers from the probes below rather than from a canned value, so a command key take runs the
  // same selection reading over the fakes that the stage relies on to choose between a request and
  // a transform.
  focused_text::SelectedText selected_text() override { return probes.selected_text(); }

  void select(const std::string& text) {
    platform::FakeField f;
    f.text = vorsaline::text::to_u32(text);
    // The whole text is selected. The range counts code points, since the text is UTF-32 by now:
    // 12000 accented letters make {0, 12000} although they take 24000 bytes in UTF-8.
    f.selection = {0, static_cast<long>(f.text.size())};
    accessibility.focus(f, 4242);
  }
  // The target: an sh script that leaves what it read in `seen` and then runs `body`.
  void target(const std::string& body) {
    const fs::path path = dir / "target";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement;
    // a file still open for writing could not be executed. The script's cat reads its input to the
    // end before the body runs, so the request is on disk even when the body fails.
    std::ofstream(path) << "#!/bin/sh\ncat > '" << seen().string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    settings_record.command_mode_target = path.string();
  }
  fs::path seen() const { return dir / "seen"; }
  // None means that the file does not exist, so the target has not run, while an empty string
  // would mean it ran and was sent nothing. The file outlives a take: a test that uses one host
  // for several takes must remove it before it can show that a later one sent nothing.
  std::optional<std::string> request_seen() const {
    std::ifstream in(seen());
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  platform::FakeFrontmostApp front;
  platform::FakeAccessibility accessibility;
  platform::FakeKeyboardGrab grab;
  // Declared after the fakes it is built from, because members are initialised in the order of
  // their declaration.
  focused_text::Probes probes{front, accessibility, &grab};
};

// What a take that became a command leaves behind whether it was answered, done or failed: nothing
// to paste, nothing for the formatting to report, and still the application it was spoken into.
// The kind and the message differ by case and are left to the caller. A failed ASSERT here leaves
// the helper, not the calling test.
void expect_command_finish(const TextStageResult& r, const char* name) {
  EXPECT_TRUE(r.text.empty()) << name;
  EXPECT_FALSE(r.post_processed_text) << name;
  EXPECT_FALSE(r.scratched) << name;
  EXPECT_EQ(r.formatting_notice, FormattingNotice::Nothing) << name;
  ASSERT_TRUE(r.target_app) << name;
  EXPECT_EQ(r.target_app->bundle_id, "gedit") << name;
}

// Three ways to have no usable target: the mode off with a good target, the mode on with an empty
// one, and a command line whose quote is never closed. The words spoken with the key are not
// pasted as dictation instead; the take fails with a message.
TEST(TextStageCommandMode, TheCommandKeyWithoutAWayToSendFails) {
  const std::pair<bool, const char*> cases[] = {{false, "/bin/echo"}, {true, ""}, {true, "'open"}};
  for (const auto& [on, target] : cases) {
    CommandHost host;
    host.settings_record.command_mode = on;
    host.settings_record.command_mode_target = target;
    transcription_test::LogCapture log;
    const auto r = post_process_take(host, kLive, "Open the door.", {}, false, true);
    EXPECT_EQ(r.command_outcome.kind, CommandKind::Failed) << target;
    EXPECT_EQ(r.command_outcome.text, "command mode is off or has no target that reads");
    expect_command_finish(r, target);
    EXPECT_TRUE(log.contains("[command-mode] the command key was used but command mode cannot send"));
  }
}

TEST(TextStageCommandMode, RequestsGoToTheTargetAndItsAnswerIsTheOutcome) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> segments;
    bool key;
    std::string answer_script;
    CommandKind kind;
    // Read in two ways: for a plain take it is the delivered text, for an answer or a finished
    // command the outcome's text. The failing row leaves it empty, as its message is checked by
    // its ending.
    std::string outcome;
    std::optional<std::string> sent;  // none: the target did not run
  };
  // Kind and request are settled separately. Output of blanks and line breaks counts as Done, not
  // as an answer. A wake phrase with nothing behind it sends nothing: without the key its words
  // are delivered as dictation, with the key the text comes out empty. The third row has no comma
  // after the phrase, and its segments mark the pause there.
  const Case cases[] = {
      {"the command key", "What time is it?", {}, true, "echo \"It's noon.\"", CommandKind::Answer, "It's noon.",
       "What time is it?"},
      {"the wake phrase", "Hey computer, what time is it?", {}, false, "printf '\\n  \\n'", CommandKind::Done, "",
       "what time is it?"},
      {"the wake phrase set off by the model's pause", "Hey computer what time is it", {"Hey computer", "what time is it"},
       false, "echo ok", CommandKind::Answer, "ok", "what time is it"},
      {"a failing target", "Hey computer, lights off", {}, false, "exit 3", CommandKind::Failed, "", "lights off"},
      {"only the wake phrase, with the key", "Hey computer.", {}, true, "echo ran", CommandKind::Plain, "", std::nullopt},
      {"only the wake phrase", "Hey computer.", {}, false, "echo ran", CommandKind::Plain, "Hey computer.", std::nullopt},
      {"no wake phrase", "What time is it?", {}, false, "echo ran", CommandKind::Plain, "What time is it?", std::nullopt},
  };
  for (const auto& c : cases) {
    CommandHost host;
    host.target(c.answer_script);
    transcription_test::LogCapture log;
    const auto r = post_process_take(host, kLive, c.text, c.segments, false, c.key);
    EXPECT_EQ(r.command_outcome.kind, c.kind) << c.name;
    // Compares two optionals, so the rows with none also prove that the target was not started.
    EXPECT_EQ(host.request_seen(), c.sent) << c.name;
    if (c.kind == CommandKind::Plain) {
      EXPECT_EQ(r.text, c.outcome) << c.name;
      continue;
    }
    expect_command_finish(r, c.name);
    if (c.kind == CommandKind::Failed) {
      EXPECT_TRUE(r.command_outcome.text.ends_with("exited with exit status 3")) << r.command_outcome.text;
      // Dereferencing sent holds because the rows without a request are plain and have left the
      // loop above. Its size is in bytes, which equals the logged character count as these
      // requests are ASCII: "lights off" gives 10.
      EXPECT_TRUE(log.contains(fmt::format("[command-mode] {} characters sent, failed: ", c.sent->size()))) << c.name;
    } else {
      EXPECT_EQ(r.command_outcome.text, c.outcome) << c.name;
      EXPECT_TRUE(log.contains(fmt::format("[command-mode] {} characters sent, {}", c.sent->size(),
                                           c.kind == CommandKind::Answer ? "command_answer" : "command_done")))
          << c.name;
    }
  }
}

TEST(TextStageCommandMode, TheCommandKeyWithASelectionHasTheTargetRewriteIt) {
  CommandHost host;
  host.select("teh cat\nsat");
  // The answer comes wrapped in blank lines and a fenced block marked "text". Both are expected to
  // be stripped, leaving the two lines inside with the break between them.
  host.target("printf '\\n```text\\nThe cat\\nsat.\\n```\\n'");
  transcription_test::LogCapture log;
  // With the key held and text selected the words become the instruction. The wake phrase in front
  // of them is still removed, so the request says "fix the spelling." and not "Hey computer".
  const auto r = post_process_take(host, kLive, "Hey computer, fix the spelling.", {}, true, true);
  // A successful transform is plain text and not an answer: it takes the normal delivery, where it
  // replaces the selection. What sets it apart from dictation is its text source, checked below.
  EXPECT_EQ(r.command_outcome.kind, CommandKind::Plain);
  EXPECT_EQ(r.text, "The cat\nsat.");
  EXPECT_FALSE(r.post_processed_text);
  EXPECT_EQ(host.request_seen(),
            "Rewrite the selected text as the instruction says. Answer with the replacement text only: no preamble, no "
            "quotes, no notes.\n\nInstruction: fix the spelling.\nApp: Text Editor\n\nSelected text:\nteh cat\nsat");
  // The first count is "teh cat", the line break and "sat", 7 + 1 + 3 = 11; the second has the
  // added full stop and makes 12.
  EXPECT_TRUE(log.contains("[command-mode] transform: 11 selected characters replaced by 12"));
  EXPECT_EQ(r.text_source, TextSource::CommandTarget);

  // Without an application in front, or with a blank name, the request says "unknown".
  for (std::optional<focused_text::FrontmostApp> front :
       {std::optional<focused_text::FrontmostApp>(), std::optional(focused_text::FrontmostApp{"x", "  "})}) {
    // The selection and the target stay as they are. Each run's redirection overwrites the
    // recorded request, so the check below reads the one just sent.
    host.front_app = front;
    post_process_take(host, kLive, "fix it", {}, false, true);
    EXPECT_NE(host.request_seen().value_or("").find("\nApp: unknown\n"), std::string::npos);
  }
}

TEST(TextStageCommandMode, TransformFailuresAndTheSelectionLimit) {
  struct Case {
    const char* name;
    std::size_t selected;
    std::string script;
    std::string error;  // empty: the answer replaces the selection
  };
  // The limits sit on both sides of the exchange: 12000 selected characters pass and 12001 do not,
  // and an answer of 20000 bytes goes past the cap of 16384. An empty answer, which a plain
  // request takes as Done, fails a transform, and so does output followed by a failing exit
  // status.
  const Case cases[] = {
      {"12000 characters are sent", 12000, "echo done", ""},
      {"12001 characters are not", 12001, "echo done", "the selection is too long to send"},
      {"only line breaks", 10, "printf '\\r\\n\\n'", "the target answered nothing"},
      {"an answer past the cap", 10, "head -c 20000 /dev/zero | tr '\\0' x", "the answer ran past 16384 bytes"},
      {"a failing target", 10, "echo half; exit 1", "exited with exit status 1"},
  };
  for (const auto& c : cases) {
    CommandHost host;
    std::string selection;
    // Each letter is two bytes in UTF-8, so the 12000 that must pass are 24000 bytes. A limit
    // counted in bytes would refuse them.
    for (std::size_t i = 0; i < c.selected; ++i) selection += "\u00e9";
    host.select(selection);
    host.target(c.script);
    transcription_test::LogCapture log;
    const auto r = post_process_take(host, kLive, "shorter", {}, false, true);
    if (c.error.empty()) {
      EXPECT_EQ(r.command_outcome.kind, CommandKind::Plain) << c.name;
      EXPECT_EQ(r.text, "done") << c.name;
      continue;
    }
    EXPECT_EQ(r.command_outcome.kind, CommandKind::Failed) << c.name;
    EXPECT_TRUE(r.command_outcome.text.ends_with(c.error)) << c.name << ": " << r.command_outcome.text;
    expect_command_finish(r, c.name);
    // An oversized selection is refused before the target starts, hence no recorded request and a
    // log line of its own. The other failures come after the target ran, and their log line
    // carries the 10 selected characters.
    if (c.selected > 12000) {
      EXPECT_FALSE(host.request_seen()) << c.name;
      EXPECT_TRUE(log.contains("[command-mode] transform not sent: the selection is longer than 12000 characters"));
    } else {
      EXPECT_TRUE(log.contains("[command-mode] transform of 10 selected characters failed: ")) << c.name;
    }
  }
}

// The same rule over HTTP: a reply with an empty body gives the transform nothing to put in place
// of the selection. The header tells the server that this is a transform, and the count of one
// shows that the empty answer is not asked for again.
TEST(TextStageCommandMode, AWebTargetThatAnswersNothingFailsATransform) {
  vorsaline::testing::LocalServer server([](const vorsaline::testing::ReceivedRequest&) {
    return vorsaline::testing::Reply{};
  });
  CommandHost host;
  host.select("some text");
  host.settings_record.command_mode_target = server.url("/rewrite");
  const auto r = post_process_take(host, kLive, "shorter", {}, false, true);
  EXPECT_EQ(r.command_outcome.kind, CommandKind::Failed);
  EXPECT_EQ(r.command_outcome.text, "the target answered nothing");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Vorsaline-Request"), "transform");
}

TEST(TextStageCommandMode, OnlyALiveTakeWithTheKeyIsATransformOrARequest) {
  CommandHost host;
  host.select("some text");
  host.settings_record.voice_snippets = {{"hey computer lights", "Snippet!"}};
  // The script names the kind of request from its environment and then repeats the input it has
  // just saved, so a single answer such as "command: what is this?" shows both what was sent and
  // as what.
  host.target("printf '%s: ' \"$VORSALINE_REQUEST\"; cat '" + host.seen().string() + "'");
  // The wake phrase with the plain key is a request, never a transform.
  auto r = post_process_take(host, kLive, "Hey computer, what is this?", {}, false, false);
  EXPECT_EQ(r.command_outcome.kind, CommandKind::Answer);
  EXPECT_EQ(r.command_outcome.text, "command: what is this?");
  // A snippet wins over the wake phrase.
  r = post_process_take(host, kLive, "Hey computer, lights!", {}, false, false);
  EXPECT_EQ(r.command_outcome.kind, CommandKind::Plain);
  EXPECT_EQ(r.text, "Snippet!");
  // A take that is not live is dictation, whatever it says.
  fs::remove(host.seen());
  // With no span even the command key changes nothing, although text is selected, the wake phrase
  // is spoken and a target is set.
  for (bool key : {false, true}) {
    r = post_process_take(host, std::nullopt, "Hey computer, what is this?", {}, false, key);
    EXPECT_EQ(r.command_outcome.kind, CommandKind::Plain);
    EXPECT_EQ(r.text, "Hey computer, what is this?");
  }
  // This covers both rounds of the loop. It holds because the file left by the first request of
  // this test was removed before them.
  EXPECT_FALSE(host.request_seen());
}

TEST(TextStageCommandMode, ACancelledTakeGivesItsTargetUp) {
  CommandHost host;
  host.target("sleep 30");
  const auto started = std::chrono::steady_clock::now();
  // The last argument reports the take as cancelled from the start. The target would sleep for 30
  // seconds, so returning within 5 shows that the stage stops waiting for it, and the outcome is a
  // failure rather than an empty success.
  const auto r = post_process_take(host, kLive, "What time is it?", {}, false, true, [] { return true; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.command_outcome.kind, CommandKind::Failed);
}

TEST(TextStageSpokenCommands, CarriesOutTheCommandsOfATake) {
  struct Case {
    const char* name;
    bool enabled;
    std::string text;
    std::vector<std::string> segments;
    std::string delivered;
    bool scratched;
  };
  // A whole-take undo keeps its words in the text and is told by the flag alone. In the third row
  // the segments mark "new line" as a piece of its own, so it becomes a break and the next word
  // gets a capital. In the row that does not line up the pieces say "to" twice where the text has
  // it once.
  const Case cases[] = {
      {"a whole-take undo in English", true, "Undo that.", {}, "Undo that.", true},
      {"a whole-take undo in German", true, "Das rückgängig machen!", {}, "Das rückgängig machen!", true},
      {"a break at the model's pauses", true, "Hello new line how are you", {"Hello", "new line", "how are you"},
       "Hello\nHow are you", false},
      {"a sentence scratched", true, "I like it. Scratch that. I love it.", {}, "I love it.", false},
      {"scratch with nothing before it stays", true, "Scratch that, hello.", {}, "Scratch that, hello.", false},
      // Cleaned text whose pieces no longer line up gives no cuts: the unmarked command stays words.
      {"pieces that do not line up", true, "We will go to the park new line then home",
       {"We will go to", "to the park", "new line", "then home"}, "We will go to the park new line then home", false},
      {"the setting off", false, "Hello, new line, bye. Scratch that.", {}, "Hello, new line, bye. Scratch that.", false},
      {"the setting off, whole take", false, "Scratch that.", {}, "Scratch that.", false},
  };
  for (const auto& c : cases) {
    FakeDictationHost host(false);
    host.settings_record.spoken_commands = c.enabled;
    // The takes are passed without a span, so these commands work on stored takes as well as on
    // live ones.
    const TextStageResult result = post_process_take(host, std::nullopt, c.text, c.segments, false, false);
    EXPECT_EQ(result.text, c.delivered) << c.name;
    EXPECT_EQ(result.scratched, c.scratched) << c.name;
    EXPECT_EQ(result.command_outcome.kind, CommandKind::Plain) << c.name;
  }
}

using dictation_wrap::OverrideTextEdit;

// 2024-03-05 14:05:09 to 14:05:21 at UTC+01:00.
const std::optional<TakeSpan> kTwelveSeconds =
    TakeSpan{{Clock::Wall{} + std::chrono::seconds(1709643909), 3600}, {Clock::Wall{} + std::chrono::seconds(1709643921), 3600}};

// A host with a wrap for every take in Gedit, a forced one for other applications, a snippet and
// the wake phrase; Gedit in front.
class WrapHost : public FakeDictationHost {
 public:
  WrapHost() : FakeDictationHost(false) {
    front_app = focused_text::FrontmostApp{"Gedit", "Gedit"};
    settings::DictationWrap gedit;
    gedit.before = "[{start:%H:%M} {duration}] ";
    // Both placeholders are filled from the take and not from the entry: the words are counted in
    // the text as delivered, and the name is that of the application in front, XTerm when the
    // entry is forced there.
    gedit.after = " ({words} words in {app})";
    gedit.apps_mode = settings::WrapApps::only;
    gedit.apps = {"Gedit"};
    // With a minimum of two, "One." stays bare unless the wrap is forced. The front application
    // tests below say a single word, so no wrap gets into them.
    gedit.min_words = 2;
    settings_record.dictation_wraps = {gedit};
    settings_record.voice_snippets = {{"my address", "1 Long Road"}};
    settings_record.command_mode = true;
    settings_record.command_mode_wake_phrase = "hey computer";
    // A program that just exits with failure: a wake phrase that got as far as the target would
    // show up as a failed command and not as plain text.
    settings_record.command_mode_target = "/bin/false";
  }
  // The age is taken from the manual clock, so no real time passes. A negative age puts the record
  // in the future. The process id is what the host's list of activations shows if the application
  // is brought back.
  void remember(pid_t pid, std::chrono::seconds ago) {
    core.remembered_front_app.set(
        hud_settings::RememberedFrontApp{"XTerm", manual_clock.now() - ago, pid});
  }
};

TEST(TextStageWrap, ALiveTakeGetsItsWrapAfterEveryOtherStep) {
  struct Case {
    const char* name;
    std::string text;
    OverrideTextEdit override_value;
    std::string delivered;
  };
  // The span runs from 14:05:09 to 14:05:21, hence "14:05" and "0:12"; without its offset of 3600
  // seconds the hour would be 13. In the spoken command row the wrap counts the 2 words that
  // remain, not the 6 that were said. Force overrides the minimum and the list of applications,
  // but wraps neither a blank take nor a snippet.
  const Case cases[] = {
      {"the entry", "Two words.", OverrideTextEdit::auto_, "[14:05 0:12] Two words. (2 words in Gedit)"},
      {"below its minimum", "One.", OverrideTextEdit::auto_, "One."},
      {"below its minimum, forced", "One.", OverrideTextEdit::force, "[14:05 0:12] One. (1 words in Gedit)"},
      {"skipped", "Two words.", OverrideTextEdit::skip, "Two words."},
      {"after the spoken commands", "First part. Scratch that. Second part.", OverrideTextEdit::auto_,
       "[14:05 0:12] Second part. (2 words in Gedit)"},
      {"a blank take", "  ", OverrideTextEdit::force, "  "},
      {"a snippet is never wrapped", "My address!", OverrideTextEdit::force, "1 Long Road"},
  };
  for (const auto& c : cases) {
    WrapHost host;
    // The override is good for one take. It goes back to auto even where it had no effect, as with
    // the blank take and the snippet, so it cannot reach a later one.
    host.core.stamp_override.store(c.override_value);
    const auto r = post_process_take(host, kTwelveSeconds, c.text, {}, false, false);
    EXPECT_EQ(r.text, c.delivered) << c.name;
    EXPECT_EQ(host.core.stamp_override.load(), OverrideTextEdit::auto_) << c.name << ": the override was taken";
    // History keeps the words without the wrap.
    EXPECT_EQ(r.post_processed_text.value_or("").find("[14:05"), std::string::npos) << c.name;
  }

  // A whole-take "scratch that" is delivered as nothing, wrap or not.
  WrapHost host;
  host.core.stamp_override.store(OverrideTextEdit::force);
  const auto scratched = post_process_take(host, kTwelveSeconds, "Scratch that.", {}, false, false);
  EXPECT_TRUE(scratched.scratched);
  EXPECT_EQ(scratched.text, "Scratch that.");
  // Another application in front: the Gedit entry is only forced in.
  host.front_app = focused_text::FrontmostApp{"XTerm", "XTerm"};
  // The scratched take has used up the force set for it, so this one runs on auto and the entry,
  // limited to Gedit, leaves it alone.
  EXPECT_EQ(post_process_take(host, kTwelveSeconds, "Two words.", {}, false, false).text, "Two words.");
  host.core.stamp_override.store(OverrideTextEdit::force);
  EXPECT_EQ(post_process_take(host, kTwelveSeconds, "Two words.", {}, false, false).text,
            "[14:05 0:12] Two words. (2 words in XTerm)");
}

TEST(TextStageWrap, StoredTakesLeaveTheOverrideAndTheRememberedApplicationAlone) {
  WrapHost host;
  // Everything is set so that a live take would use both records: the entry fits any application,
  // the wrap is forced, the process in front is our own and the remembered application is 10
  // seconds old. That they survive is then due to the missing span.
  host.settings_record.dictation_wraps[0].apps_mode = settings::WrapApps::any;
  host.front_process = focused_text::FrontmostProcess{"Vorsaline", {}, ::getpid()};
  host.core.stamp_override.store(OverrideTextEdit::force);
  host.remember(777, std::chrono::seconds(10));
  for (bool key : {false, true}) {
    const auto r = post_process_take(host, std::nullopt, "Hey computer, two words.", {}, false, key);
    EXPECT_EQ(r.text, "Hey computer, two words.");
    EXPECT_EQ(r.command_outcome.kind, CommandKind::Plain);
  }
  EXPECT_EQ(host.core.stamp_override.load(), OverrideTextEdit::force);
  EXPECT_TRUE(host.core.remembered_front_app.get());
  EXPECT_TRUE(host.activations.empty());
}

// The stamp key: the event goes out either way, the overlay's next-take notice only while nothing
// records.
TEST(TextStageWrap, TheStampKeyTellsWhatTheNextTakeGetsOnlyWhileNothingRecords) {
  struct Case {
    const char* name;
    bool recording;
    OverrideTextEdit before;
    const char* front;
    const char* now;  // the override after the flip
    std::optional<std::string> notice;
  };
  // From auto the key picks the opposite of what the settings would do: skip where the entry
  // applies, force where it does not. From skip or force it goes back to auto, whatever is in
  // front.
  const Case cases[] = {
      {"idle, the entry would apply", false, OverrideTextEdit::auto_, "Gedit", "skip", "stamp_skip_next"},
      {"idle, nothing would apply", false, OverrideTextEdit::auto_, "XTerm", "force", "stamp_force_next"},
      {"idle, back to auto", false, OverrideTextEdit::force, "Gedit", "auto", "stamp_auto_next"},
      {"recording, the entry would apply", true, OverrideTextEdit::auto_, "Gedit", "skip", std::nullopt},
      {"recording, back to auto", true, OverrideTextEdit::skip, "XTerm", "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    WrapHost host;
    host.front_app = focused_text::FrontmostApp{c.front, c.front};
    host.core.stamp_override.store(c.before);
    flip_stamp(host, c.recording);
    EXPECT_EQ(dictation_wrap::override_name(host.core.stamp_override.load()), c.now) << c.name;
    // The event is sent once whether or not a take is recording. It has to be an ASSERT, as the
    // lines below index the list.
    ASSERT_EQ(host.events.size(), 1u) << c.name;
    EXPECT_EQ(host.events[0].name, "stamp-override") << c.name;
    EXPECT_EQ(host.events[0].payload, Json(c.now)) << c.name;
    if (c.notice) {
      EXPECT_EQ(host.notices, (std::vector<FakeDictationHost::Notice>{{*c.notice, std::nullopt, std::chrono::seconds(5)}}))
          << c.name;
    } else {
      EXPECT_TRUE(host.notices.empty()) << c.name;
    }
  }
}

// A take cancelled after its capture is kept in history; the override flipped for it and the
// application remembered for it are gone, so the next take gets what the settings say and stays
// where it is.
TEST(TextStageWrap, ATakeKeptAfterACancelLeavesNothingChosenForTheNextOne) {
  // The folder, the events and the settings are declared before the host that shares the history
  // manager, so they are destroyed after it.
  TempDir dir;
  vorsaline::testing::RecordedEvents history_events;
  vorsaline::testing::MemoryHistorySettings history_settings;
  auto history = HistoryManager::create(dir.path(), history_events, history_settings);
  ASSERT_TRUE(history) << history.error();
  auto journal = dictation_journal::Journal::open(dir.path());
  ASSERT_TRUE(journal) << journal.error();

  WrapHost host;
  host.history = std::make_shared<HistoryManager>(std::move(*history));
  host.front_process = focused_text::FrontmostProcess{"Vorsaline", {}, ::getpid()};
  // Skip is chosen because it would show: had it survived the cancelled take, the next one would
  // come out without its wrap. The remembered application would show in the same way, as an
  // activation.
  host.core.stamp_override.store(OverrideTextEdit::skip);
  host.remember(777, std::chrono::seconds(10));
  cancelled_take::keep_after_capture(host, **journal, "vorsaline-1.wav", "Two words.", false);
  EXPECT_GT(host.last_kept_cancelled_take().load(), 0) << "the take is in history";
  EXPECT_EQ(host.core.stamp_override.load(), OverrideTextEdit::auto_);
  EXPECT_FALSE(host.core.remembered_front_app.get());

  // The full wrap proves that the settings decide again. The check after it covers both takes:
  // neither brought the remembered application to the front.
  EXPECT_EQ(post_process_take(host, kTwelveSeconds, "Two words.", {}, false, false).text,
            "[14:05 0:12] Two words. (2 words in Gedit)");
  EXPECT_TRUE(host.activations.empty());
}

TEST(TextStageFrontApp, TheRememberedApplicationComesBackOnlyFromUsAndWhileRecent) {
  struct Case {
    const char* name;
    pid_t front;
    std::chrono::seconds ago;
    bool activated;
  };
  // The application is brought back if the process in front is our own and the record is recent;
  // 3601 seconds is too old. A record from the future, as after a clock set back, counts as
  // recent.
  const Case cases[] = {
      {"recent, we are in front", ::getpid(), std::chrono::seconds(10), true},
      {"remembered later than now", ::getpid(), std::chrono::seconds(-30), true},
      {"an hour and a second ago", ::getpid(), std::chrono::seconds(3601), false},
      {"another application in front", 4242, std::chrono::seconds(10), false},
  };
  for (const auto& c : cases) {
    WrapHost host;
    host.front_process = focused_text::FrontmostProcess{"Vorsaline", {}, c.front};
    host.remember(777, c.ago);
    transcription_test::LogCapture log;
    post_process_take(host, kLive, "Words.", {}, false, false);
    // An unused record is dropped too, so a refusal now cannot turn into a jump to that
    // application at some later take.
    EXPECT_FALSE(host.core.remembered_front_app.get()) << c.name << ": the record is taken in any case";
    EXPECT_EQ(host.activations, c.activated ? std::vector<pid_t>{777} : std::vector<pid_t>{}) << c.name;
    // The 0 is the time the application took to come to the front, not the age of the record: the
    // row remembered 10 seconds ago expects it as well, since the manual clock stands still.
    EXPECT_EQ(log.contains("[hud-settings] XTerm back in front after 0"), c.activated) << c.name;
  }

  WrapHost refused;
  refused.front_process = focused_text::FrontmostProcess{"Vorsaline", {}, ::getpid()};
  refused.remember(777, std::chrono::seconds(1));
  // Here the activation itself is refused, unlike the next test, where it is accepted but the
  // application never arrives. The two are logged differently.
  refused.activation_works = false;
  transcription_test::LogCapture log;
  post_process_take(refused, kLive, "Words.", {}, false, false);
  EXPECT_TRUE(log.contains("[hud-settings] could not bring XTerm back to the front"));
}

TEST(TextStageFrontApp, AnApplicationThatStaysBehindIsGivenUpAfter600Milliseconds) {
  WrapHost host;
  host.front_process = focused_text::FrontmostProcess{"Vorsaline", {}, ::getpid()};
  // Remembered without a name, so the log line expected at the end speaks of "the app".
  host.core.remembered_front_app.set(hud_settings::RememberedFrontApp{std::nullopt, host.manual_clock.now(), 777});
  host.activation_brings_front = false;
  transcription_test::LogCapture log;
  std::atomic<bool> done{false};
  // The stage sleeps on the manual clock and would block for good on this thread, so it runs on
  // its own while the test moves the clock.
  std::thread stage([&] {
    post_process_take(host, kLive, "Words.", {}, false, false);
    done = true;
  });
  // Each 15 ms sleep of the poll is let through, once it has begun, until the stage gives up.
  std::uint64_t polls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // The clock moves only when a sleep has begun that was not yet let through and somebody is
    // waiting in it. Moving it earlier would add time that no poll slept for, and the count of
    // polls would no longer match the time waited.
    if (host.manual_clock.sleeps_begun() > polls && host.manual_clock.sleepers() > 0) {
      ++polls;
      host.manual_clock.advance(std::chrono::milliseconds(15));
    } else {
      std::this_thread::yield();
    }
  }
  // Past the bound the clock runs on, so the thread always ends.
  while (!done) {
    host.manual_clock.advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  // The join comes before the host's activations are read, as they are written on the stage's
  // thread.
  stage.join();
  // 40 sleeps of 15 ms make the 600 ms after which the stage gives up. The activation was asked
  // for once and not repeated at each poll.
  EXPECT_EQ(polls, 40u);
  EXPECT_EQ(host.activations, std::vector<pid_t>{777});
  EXPECT_TRUE(log.contains("[hud-settings] the app was not in front after 0.600s"));
}

TEST(TextStageScript, ChineseFollowsTheScriptOfTheLanguage) {
  struct Case {
    const char* language;
    const char* in;
    const char* out;
  };
  // The two directions differ. Towards Hant the characters change and the words stay, 软件 to 軟件;
  // towards Hans the vocabulary changes too, 軟體 to 软件 and 滑鼠 to 鼠标. Plain "zh" names no script, so
  // it leaves the text alone, as does a language other than Chinese.
  const Case cases[] = {
      {"zh-Hant", "软件和鼠标", "軟件和鼠標"},
      {"zh-Hans", "軟體和滑鼠", "软件和鼠标"},
      {"zh", "软件和鼠标", "软件和鼠标"},
      {"en", "軟體", "軟體"},
  };
  for (const auto& c : cases) {
    FakeDictationHost host(false);
    host.settings_record.selected_language = c.language;
    const auto r = post_process_take(host, std::nullopt, c.in, {}, false, false);
    EXPECT_EQ(r.text, c.out) << c.language;
    // The processed text is set only when the conversion changed something; for "zh" and "en" it
    // stays empty. One side is made a std::string so that the contents are compared and not the
    // pointers.
    EXPECT_EQ(r.post_processed_text, std::string(c.in) == c.out ? std::nullopt : std::optional<std::string>(c.out))
        << c.language;
  }
}

}  // namespace
}  // namespace src_actions_text_stage_test
}  // namespace vorsaline::actions
