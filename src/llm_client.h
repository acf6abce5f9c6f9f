#pragma once
// The language-model client: one OpenAI-compatible chat-completions request with an optional JSON
// schema for structured output, the provider quirks ("anthropic" authenticates with its own key and
// version headers; reasoning is switched off the way each endpoint understands it, and endpoints
// that refuse those fields are remembered), provider model lists, and readable error texts.
//
// Calls block their thread for the exchange; run them on the task pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/http_client.h"

namespace vorsaline::llm_client {

// What these calls read of a configured language-model provider.
struct ProviderEndpoint {
  std::string id;
  std::string label;
  std::string base_url;
};

// Kept short of "forever": a stalled endpoint must not hold a take's text stage.
struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{90'000};
  std::uint64_t max_response_bytes = 8u << 20;
  std::size_t max_error_body_bytes = 2048;  // of an error answer quoted in an error text
};

struct ChatMessageResponse {
  std::optional<std::string> content;
  std::optional<Json> reasoning_content;
  std::optional<Json> reasoning;
};

// A client whose default headers (content type, user agent, title and the provider's
// authentication) go with every request.
Result<http::Client> build_http_client(std::string_view provider_id, std::string_view api_key,
                                       const Limits& limits = {});

// The text of the first choice's message, none when the answer holds no choice or no content.
// system_prompt and json_schema are absent without structured output. Once `cancelled` answers
// true the exchange is given up within 25 ms.
Result<std::optional<std::string>> send_chat_completion(const ProviderEndpoint& provider, std::string_view api_key,
                                                        std::string_view model, std::string_view user_content,
                                                        const std::optional<std::string>& system_prompt,
                                                        const std::optional<OrderedJson>& json_schema,
                                                        bool disable_reasoning, const Limits& limits = {},
                                                        const std::function<bool()>& cancelled = {});

// "{context} (kind: {classes}{, url: …}){detail}", logged at error level and returned.
std::string request_error_text(std::string_view context, const http::Error& error);

std::string redact_url(const http::Url& url);
// The redacted form of an absolute address, or "<invalid URL>".
std::string redact_url_text(std::string_view text);

std::optional<std::string> message_text(const ChatMessageResponse& message);

// The model ids of a provider's "/models" list, in the answer's order. providers and api_keys are
// the settings' provider list and key map.
Result<std::vector<std::string>> fetch_post_process_models(std::string_view provider_id,
                                                           const std::vector<ProviderEndpoint>& providers,
                                                           const std::map<std::string, std::string>& api_keys,
                                                           const Limits& limits = {});

}  // namespace vorsaline::llm_client
