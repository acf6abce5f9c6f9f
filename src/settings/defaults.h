#pragma once
// The built-in service tables: transcription and post-processing providers, rewrite prompts, and
// the key and model maps derived from the providers. Each call builds a fresh value.
#include <vector>

#include "src/settings/records.h"

namespace vorsaline::settings {

std::vector<TranscriptionProvider> default_transcription_providers();
std::vector<PostProcessProvider> default_post_process_providers();
// The "Smart Dictation" prompt alone; the formatting stage looks ids up here before the stored
// prompts, so builtin_smart_dictation always means this text.
std::vector<LLMPrompt> smart_dictation_prompt();
// Smart Dictation first, then Improve Transcriptions.
std::vector<LLMPrompt> default_post_process_prompts();
// An empty key for every default provider.
SecretMap default_transcription_api_keys();
SecretMap default_post_process_api_keys();
// Each default transcription provider's default_model.
ModelMap default_transcription_models();
// "Apple Intelligence" for apple_intelligence, empty for every other default provider.
ModelMap default_post_process_models();

// The provider id that marks the on-device model, and its model name.
inline constexpr std::string_view apple_intelligence_provider_id = "apple_intelligence";
inline constexpr std::string_view apple_intelligence_model = "Apple Intelligence";

}  // namespace vorsaline::settings
