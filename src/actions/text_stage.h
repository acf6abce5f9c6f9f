#pragma once
// The text stage of a take: what is delivered, what history keeps beside the words, and which
// notice the paste stage shows. Voice snippets replace a take that is exactly their trigger; spoken
// commands are carried out, and a take that is only "scratch that" (or "undo that", in any language
// of the phrase table) takes the previous dictation back instead of being delivered.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/managers/history.h"
#include "src/settings/app_settings.h"

namespace vorsaline::actions {

class DictationHost;

enum class CommandKind { Answer, Done, Failed, Plain };
struct CommandOutcome {
  CommandKind kind = CommandKind::Plain;
  std::string text;  // the answer for Answer, the error for Failed
};

enum class FormattingNotice { NotSetUp, Failed, Nothing };

struct TextStageResult {
  CommandOutcome command_outcome;
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<TargetApp> target_app;
  bool scratched = false;
  FormattingNotice formatting_notice = FormattingNotice::Nothing;
};

// Letters and digits lowercased, each run of anything else between them one space, apostrophes
// dropped: "Hello, World!" and "hello world" give the same key, "don't" gives "dont".
std::string normalize_phrase(std::string_view text);

TextStageResult post_process_take(DictationHost& app, const std::string& text,
                                  const std::vector<std::string>& segment_texts, bool post_process, bool command);

}  // namespace vorsaline::actions
