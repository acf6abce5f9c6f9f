/*
 * Builds the token ids that go before and after the audio. instruction_text chooses the sentence
 * for the task, prompt_layout arranges it with role markers or as plain USER/ASSISTANT text, and
 * encode_layout turns the pieces into two id lists, leaving the audio's place between them to the
 * caller. The special ids come from lookup_special_tokens, which has to run first because a role
 * marker of -1 selects the plain form. validate_run_params is a separate check on what may be
 * combined with speaker attribution.
 */
#include "granite/prompt.h"

#include <cctype>
#include <cstring>

#include "core/log.h"
#include "core/model.h"
#include "core/session.h"
#include "granite/output.h"
#include "text/tokenizer.h"

namespace transcribe::granite {
namespace {

constexpr const char* kDefaultInstruction = "can you transcribe the speech into a written format?";

// Variants are matched by their full name, and other names get kDefaultInstruction. The leading
// blank in the plus variant's sentence is encoded with it, so trimming it would change the prompt.
const char* default_instruction(const std::string& variant) {
  if (variant == "granite-speech-4.1-2b") return "transcribe the speech with proper punctuation and capitalization.";
  if (variant == "granite-speech-4.1-2b-plus") return " can you transcribe the speech into a written format?";
  return kDefaultInstruction;
}

const char* system_text(const std::string& variant) {
  if (variant == "granite-speech-4.1-2b-plus") {
    return "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. "
           "You are a helpful AI assistant";
  }
  return "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
}

}  // namespace

int lookup_special_tokens(const Tokenizer& tokenizer, SpecialTokens& out) {
  const struct {
    const char* text;
    int32_t* id;
  } required[] = {{"<|audio|>", &out.audio}, {"<|end_of_text|>", &out.end_of_text}, {"<|pad|>", &out.pad}};
  for (const auto& r : required) {
    *r.id = tokenizer.find_token(r.text);
    // Ids found before the missing piece are already stored, so a failure leaves `out` partly
    // filled.
    if (*r.id < 0) return load_error("granite: tokenizer missing required piece \"%s\"", r.text);
  }
  // These two are optional: a negative id is stored as it is, and prompt_layout then picks the
  // plain form.
  out.start_of_role = tokenizer.find_token("<|start_of_role|>");
  out.end_of_role = tokenizer.find_token("<|end_of_role|>");
  return 0;
}

transcribe_status validate_run_params(transcribe_session* session, const transcribe_run_params& params) {
  // A null session or model is no error at this point; run and run_batch reject both themselves.
  if (session == nullptr || session->model == nullptr) return TRANSCRIBE_STATUS_OK;
  if (!diarization_requested(*session->model, &params)) return TRANSCRIBE_STATUS_OK;
  // Tested before the timestamps, so a translation that also asks for segment times reports the
  // invalid argument.
  if (params.task == 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (params.timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
  return TRANSCRIBE_STATUS_OK;
}

const char* translation_target_name(const char* target) {
  if (target == nullptr) return nullptr;
  std::string lower(target);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* names[5];
    const char* name;
  } table[] = {
      {{"de", "ger", "deu", "german"}, "German"},
      {{"fr", "fra", "fre", "french"}, "French"},
      {{"es", "spa", "spanish"}, "Spanish"},
      {{"pt", "por", "portuguese"}, "Portuguese"},
      {{"ja", "jpn", "japanese"}, "Japanese"},
      {{"it", "ita", "italian"}, "Italian"},
      {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
      {{"en", "eng", "english"}, "English"},
  };
  for (const auto& row : table) {
    for (const char* n : row.names) {
      // Rows with fewer than five names are filled up with null, which must not reach the string
      // comparison. The whole string has to match: "DE" gives "German", while "de-at" matches no
      // row.
      if (n != nullptr && lower == n) return row.name;
    }
  }
  return nullptr;
}

int instruction_text(const std::string& variant, const transcribe_run_params* params, bool diarize, std::string& out) {
  out = default_instruction(variant);
  if (params == nullptr) return 0;
  // Translation is decided first, so asking for word times or speaker attribution as well does not
  // change its instruction.
  if (params->task == 1) {
    if (params->target_language == nullptr || params->target_language[0] == '\0') {
      log(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const char* name = translation_target_name(params->target_language);
    if (name == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    out = std::string("can you translate the speech into ") + name + "?";
  } else if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    if (diarize) {
      log(TRANSCRIBE_LOG_ERROR,
          "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    out = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
          "centiseconds, e.g. hello [T:45] world [T:82]";
  } else if (diarize) {
    out = " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
          "before speaker turns.";
  }
  return 0;
}

PromptLayout prompt_layout(const std::string& variant, const std::string& chat_template, const SpecialTokens& special,
                           const std::string& instruction) {
  PromptLayout l;
  l.chat = chat_template.find("<|start_of_role|>") != std::string::npos && special.start_of_role >= 0 &&
           special.end_of_role >= 0;
  if (!l.chat) {
    l.prefix = {{-1, "USER: "}};
    l.suffix = {{-1, instruction + "\n ASSISTANT:"}};
    return l;
  }
  const int32_t open = special.start_of_role, close = special.end_of_role, end = special.end_of_text;
  // An id of -1 marks a text. Each text between markers is a piece of its own, so the tokenizer
  // cannot join characters across a marker. The prefix stops inside the user turn and the suffix
  // goes on in it, which puts the audio ahead of the instruction. The last piece leaves the
  // assistant turn open for the model to fill.
  l.prefix = {{open, ""}, {-1, "system"}, {close, ""}, {-1, system_text(variant)}, {end, ""}, {-1, "\n"},
              {open, ""}, {-1, "user"},   {close, ""}};
  l.suffix = {{-1, instruction}, {end, ""}, {-1, "\n"}, {open, ""}, {-1, "assistant"}, {close, ""}};
  return l;
}

int encode_layout(const Tokenizer& tokenizer, const PromptLayout& layout, std::vector<int32_t>& prefix,
                  std::vector<int32_t>& suffix) {
  auto encode = [&](const std::vector<PromptPiece>& pieces, std::vector<int32_t>& ids, const char* what) {
    // Old contents are replaced; after a failure the list holds the pieces encoded up to then.
    ids.clear();
    std::vector<int32_t> part;
    for (const PromptPiece& p : pieces) {
      if (p.id >= 0) {
        ids.push_back(p.id);
        continue;
      }
      if (int s = tokenizer.encode(p.text, part)) {
        if (!layout.chat) log(TRANSCRIBE_LOG_ERROR, "granite: tokenize(%s) failed", what);
        return s;
      }
      ids.insert(ids.end(), part.begin(), part.end());
    }
    return 0;
  };
  if (int s = encode(layout.prefix, prefix, "prefix")) return s;
  return encode(layout.suffix, suffix, "suffix");
}

}  // namespace transcribe::granite
