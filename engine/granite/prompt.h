#pragma once
// What a Granite Speech run asks the model: the family's run-parameter check, the instruction
// (transcribe, translate, word times or speaker attribution, by variant), the chat or plain layout
// around the audio and its token ids.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct transcribe_model;
struct transcribe_session;

namespace transcribe {
class Tokenizer;
}

namespace transcribe::granite {

// "<|audio|>", "<|end_of_text|>", "<|pad|>"; the role markers are -1 when the vocabulary lacks them.
struct SpecialTokens {
  int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

// 4 (logged) for the first of the three required pieces missing, else 0.
int lookup_special_tokens(const Tokenizer& tokenizer, SpecialTokens& out);

// 0 without a session, parameters or model; with speaker attribution asked for, 1 for a
// translation and 12 for segment or finer times.
transcribe_status validate_run_params(transcribe_session* session, const transcribe_run_params& params);

// The target's name as the translation instruction writes it (the target lower-cased first), or
// null for one the model does not know.
const char* translation_target_name(const char* target);

// The run's instruction; 1 (logged) for a translation without a known target or word times with
// speaker attribution.
int instruction_text(const std::string& variant, const transcribe_run_params* params, bool diarize, std::string& out);

// A piece of the prompt: a special token, or a text encoded on its own.
struct PromptPiece {
  int32_t id = -1;
  std::string text;
};

struct PromptLayout {
  bool chat = false;
  std::vector<PromptPiece> prefix, suffix;  // before and after the audio
};

// The chat form when the template has role markers and the vocabulary both of them, else the
// plain form.
PromptLayout prompt_layout(const std::string& variant, const std::string& chat_template, const SpecialTokens& special,
                           const std::string& instruction);

// The layout's ids; the tokenizer's status when a text cannot be encoded (logged in the plain form).
int encode_layout(const Tokenizer& tokenizer, const PromptLayout& layout, std::vector<int32_t>& prefix,
                  std::vector<int32_t>& suffix);

}  // namespace transcribe::granite
