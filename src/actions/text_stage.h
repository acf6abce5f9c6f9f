#pragma once
// The text stage of a take: what is delivered, what history keeps beside the words, and which
// notice the paste stage shows. A live take first takes the stamp override and brings back the
// application the person left to open the settings from the overlay; the application in front
// picks its per-application rule. A live take made with the command key, or one that opens with
// the wake phrase, goes to the command-mode target instead (with text selected, the command key
// has the target rewrite the selection); voice snippets replace a take that is exactly their
// trigger; spoken commands are carried out, and a take that is only "scratch that" (or "undo
// that", in any language of the phrase table) takes the previous dictation back instead of being
// delivered. Chinese text is put into the script the language asks for, a language model may
// format the text, and a live take gets its dictation wrap.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/actions/transcription_task.h"
#include "src/command_mode.h"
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

// Where the delivered text came from: the person's own words (a snippet counts), or another
// program's answer, which is never submitted into a terminal on its own.
enum class TextSource { Dictation, LanguageModel, CommandTarget };

struct TextStageResult {
  CommandOutcome command_outcome;
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<TargetApp> target_app;
  bool scratched = false;
  FormattingNotice formatting_notice = FormattingNotice::Nothing;
  TextSource text_source = TextSource::Dictation;
};

// Letters and digits lowercased, each run of anything else between them one space, apostrophes
// dropped: "Hello, World!" and "hello world" give the same key, "don't" gives "dont".
std::string normalize_phrase(std::string_view text);

// take_span is given for a live take only: re-transcribed and recovered takes never touch the stamp
// override or the remembered application, are never command-mode requests and get no wrap.
// `cancelled` tells that the take was cancelled meanwhile: a command-mode target or a
// language-model request still running is then given up within 25 ms.
TextStageResult post_process_take(DictationHost& app, const std::optional<TakeSpan>& take_span, const std::string& text,
                                  const std::vector<std::string>& segment_texts, bool post_process, bool command,
                                  const command_mode::Cancelled& cancelled = {});

// Empties the remembered application: nothing chosen for a cancelled take carries over.
void forget_front_app(DictationHost& app);

// The stamp key: flips the override the next text stage takes. While nothing records, the overlay
// tells for 5 s what the next take gets; during a recording the overlay follows the event alone.
void flip_stamp(DictationHost& app, bool recording);

// Sends the request to the target in command mode, logs what came of it and finishes the stage
// with the outcome and no text.
TextStageResult report_command_result(const std::string& request, const command_mode::CommandTarget& target,
                                      const std::optional<TargetApp>& target_app,
                                      const command_mode::Cancelled& cancelled = {});

}  // namespace vorsaline::actions
