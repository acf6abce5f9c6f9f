// The take's text stage with the spoken commands: the whole-take scratch in any language, the
// commands carried out with the model's pauses, and the setting that turns them off.
#include "src/actions/text_stage.h"

#include <gtest/gtest.h>

#include "tests/src/paste_stage/fake_dictation_host.h"

namespace vorsaline::actions {
namespace {

using vorsaline::testing::FakeDictationHost;

TEST(TextStageSpokenCommands, CarriesOutTheCommandsOfATake) {
  struct Case {
    const char* name;
    bool enabled;
    std::string text;
    std::vector<std::string> segments;
    std::string delivered;
    bool scratched;
  };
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
    const TextStageResult result = post_process_take(host, c.text, c.segments, false, false);
    EXPECT_EQ(result.text, c.delivered) << c.name;
    EXPECT_EQ(result.scratched, c.scratched) << c.name;
    EXPECT_EQ(result.command_outcome.kind, CommandKind::Plain) << c.name;
  }
}

}  // namespace
}  // namespace vorsaline::actions
