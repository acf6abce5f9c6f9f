/* The stand-in for systems without an on-device model: it is never available, and a rewrite
 * answers the failure record a system whose model is switched off would give. */
#include "bridge/apple_intelligence.h"

#include <stdlib.h>
#include <string.h>

int32_t is_apple_intelligence_available(void) { return 0; }

AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_text,
                                                        int32_t max_words) {
  (void)system_prompt;
  (void)user_text;
  (void)max_words;
  AppleLLMResponse* answer = calloc(1, sizeof *answer);
  if (answer == NULL) return NULL;
  answer->error_message = strdup("Apple Intelligence is not currently available on this device.");
  return answer;
}

void free_apple_llm_response(AppleLLMResponse* response) {
  if (response == NULL) return;
  free(response->response);
  free(response->error_message);
  free(response);
}
