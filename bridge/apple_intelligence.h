/* The on-device language model's C interface. A build for a system without the model links the
 * stand-in of this folder, which always answers that the model is unavailable. */
#ifndef VORSALINE_BRIDGE_APPLE_INTELLIGENCE_H
#define VORSALINE_BRIDGE_APPLE_INTELLIGENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocated and zeroed by the bridge; both texts come from strdup. Only free_apple_llm_response
 * releases any of the three. */
typedef struct AppleLLMResponse {
  char* response;      /* the rewritten text on success, else NULL */
  int32_t success;     /* 1 on success, 0 on failure */
  char* error_message; /* the reason on failure, else NULL */
} AppleLLMResponse;

/* 1 when the on-device model can be used, else 0. Does not block. */
int32_t is_apple_intelligence_available(void);

/* Rewrites user_text following system_prompt; both are NUL-terminated UTF-8 and only read during
 * the call. max_words of 0 or less sets no word limit. Blocks until the model answered or failed;
 * the caller gives the answer to free_apple_llm_response exactly once. */
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_text,
                                                        int32_t max_words);

/* Frees the record and its texts; NULL is ignored. */
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}
#endif

#endif
