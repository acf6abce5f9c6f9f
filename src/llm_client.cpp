/*
 * Talks to OpenAI-compatible endpoints over blocking HTTP, for chat completions and for model
 * lists. Both calls build a client with the provider's headers, send, check the status, then the
 * body's read error, and only then parse the JSON. Failures become one-line texts through
 * request_error_text, and quoted answer bodies first have the API key removed. The set of
 * endpoints that refused the reasoning fields is the only state shared between calls; a mutex
 * guards it, since calls may run on several threads.
 */
#include "src/llm_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::llm_client {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::llm_client";
// Compared with a lower-cased address, so it must stay in lower case itself.
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
// Causes quoted in an error text, at most.
constexpr std::size_t kMaxCauses = 16;

// Endpoints ("{base}|{model}") that refused the reasoning fields and took the request without
// them. Lives until the program ends; never stored.
std::mutex g_rejected_mutex;
std::set<std::string> g_reasoning_rejected;

bool reasoning_rejected(const std::string& key) {
  std::lock_guard lock(g_rejected_mutex);
  return g_reasoning_rejected.contains(key);
}

void remember_reasoning_rejected(std::string key) {
  std::lock_guard lock(g_rejected_mutex);
  g_reasoning_rejected.insert(std::move(key));
}

// Lets "/v1" and "/v1//" lead to the same request address. The result is a view into base and must
// not outlive it.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// An outside body fit for an error text: the key never echoed back, control characters out, capped.
std::string quoted_body(std::string body, std::string_view api_key, std::size_t max_bytes) {
  // An empty key would match at every position and the loop below would never end.
  if (!api_key.empty()) {
    // The search resumes 10 characters on, the length of "[REDACTED]", so a key that happens to
    // occur inside the marker, such as "RED", is not replaced again without end.
    for (auto at = body.find(api_key); at != std::string::npos; at = body.find(api_key, at + 10))
      body.replace(at, api_key.size(), "[REDACTED]");
  }
  // Cut only after the key is replaced; the other way round, a key straddling the limit would
  // leave its first part in the text.
  return http::excerpt(body, max_bytes);
}

// The body of an answer as text, or the error text of the context when it could not be read.
std::string body_text(const http::Response& response, std::string_view context, std::string_view api_key,
                      std::size_t max_bytes) {
  // The status alone is still worth reporting when the body was lost, so the read error takes the
  // place of the quoted body.
  if (response.body_error) return request_error_text(context, *response.body_error);
  return quoted_body(response.body, api_key, max_bytes);
}

http::Error decode_error(const http::Response& response, std::string message) {
  // Gives a JSON problem the same form as a transport error, so that request_error_text can report
  // both. It carries no causes.
  return http::Error{http::Error::decode, response.effective_url, std::move(message), {}};
}

void log_response(std::string_view what, const http::Response& r) {
  log::debug(kTarget, "{} received with status {} over {} from {}", what, http::status_text(r.status), r.http_version,
             r.effective_url);
}

// Reads the answer's first choice; every choice must have the shape of a chat completion.
Result<std::optional<ChatMessageResponse>> decode_completion(const std::string& body) {
  auto doc = parse_json(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("expected an object at the top level");
  auto choices = doc->find("choices");
  // A missing list is an error, while an empty one is a valid answer without a choice and returns
  // none at the end.
  if (choices == doc->end()) return fail("missing field `choices`");
  if (!choices->is_array()) return fail("`choices` is not an array");
  std::optional<ChatMessageResponse> first;
  // Runs on past the first choice on purpose: a malformed later choice fails the whole answer,
  // even though its content would not be used.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return fail("a choice is not an object");
    auto message = choice.find("message");
    if (message == choice.end()) return fail("missing field `message`");
    if (!message->is_object()) return fail("`message` is not an object");
    ChatMessageResponse m;
    auto content = message->find("content");
    // Null and missing content both leave the field unset, unlike an empty string, which is kept
    // as content.
    if (content != message->end() && !content->is_null()) {
      if (!content->is_string()) return fail("`content` is not a string");
      m.content = content->get<std::string>();
    }
    // The two reasoning fields are kept as raw JSON of any type, so an unexpected shape there does
    // not fail the answer; message_text looks only at strings.
    for (auto [name, slot] : {std::pair{"reasoning_content", &m.reasoning_content}, std::pair{"reasoning", &m.reasoning}}) {
      auto it = message->find(name);
      if (it != message->end() && !it->is_null()) *slot = *it;
    }
    if (!first) first = std::move(m);
  }
  return first;
}

}  // namespace

std::string redact_url(const http::Url& url) { return url.redacted(); }

std::string redact_url_text(std::string_view text) {
  auto url = http::Url::parse(text);
  // Text that does not parse is not echoed, since its secret parts could not be told from the
  // rest.
  return url ? redact_url(*url) : "<invalid URL>";
}

std::string request_error_text(std::string_view context, const http::Error& error) {
  // An error may belong to several classes at once. They are listed in this order, so a connection
  // that timed out can read "connect, timeout".
  static constexpr std::pair<http::Error::Kind, std::string_view> classes[] = {
      {http::Error::builder, "builder"}, {http::Error::connect, "connect"}, {http::Error::request, "request"},
      {http::Error::redirect, "redirect"}, {http::Error::timeout, "timeout"}, {http::Error::body, "body"},
      {http::Error::decode, "decode"},
  };
  std::string kinds;
  for (const auto& [kind, name] : classes) {
    if (!error.is(kind)) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += name;
  }
  if (kinds.empty()) kinds = "unknown";
  const std::string address = error.url ? fmt::format(", url: {}", *error.url) : std::string();
  std::string detail;
  // Causes are listed for errors other than decode errors. When none are listed, the plain message
  // is added only if there is no address, so a decode error with an address shows just its kind
  // and address.
  if (!error.is(http::Error::decode) && !error.causes.empty()) {
    // With 20 causes the first 16 are joined; the bound also keeps the end iterator inside the
    // list when there are fewer.
    const auto n = std::min(error.causes.size(), kMaxCauses);
    detail = fmt::format(": caused by: {}", fmt::join(error.causes.begin(), error.causes.begin() + n, " -> "));
  } else if (!error.url) {
    detail = fmt::format(": {}", error.message);
  }
  std::string text = fmt::format("{} (kind: {}{}){}", context, kinds, address, detail);
  log::error(kTarget, "{}", text);
  return text;
}

Result<http::Client> build_http_client(std::string_view provider_id, std::string_view api_key, const Limits& limits) {
  http::ClientOptions options;
  // The last member of each header is true only for the two that carry the key.
  options.default_headers = {
      {"Content-Type", "application/json", false},
      {"User-Agent", "Vorsaline/0.1", false},
      {"X-Title", "Vorsaline", false},
  };
  // Says what is wrong without echoing the value, which holds the key.
  constexpr std::string_view kInvalidValue = "a header value cannot hold control characters other than tab";
  // Without a key no authentication header is sent at all, which lets endpoints that need none
  // work. For "anthropic" the version header is then left out as well.
  if (!api_key.empty()) {
    if (provider_id == "anthropic") {
      if (!http::is_valid_header_value(api_key)) return fail(fmt::format("Invalid API key header value: {}", kInvalidValue));
      options.default_headers.push_back({"x-api-key", std::string(api_key), true});
      options.default_headers.push_back({"anthropic-version", "2023-06-01", false});
    } else {
      std::string value = fmt::format("Bearer {}", api_key);
      // Checked here so that a key pasted with a line break gives a readable error before any
      // request is made.
      if (!http::is_valid_header_value(value))
        return fail(fmt::format("Invalid authorization header value: {}", kInvalidValue));
      options.default_headers.push_back({"Authorization", std::move(value), true});
    }
  }
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.max_response_bytes = limits.max_response_bytes;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(request_error_text("Failed to build HTTP client", client.error()));
  return std::move(*client);
}

std::optional<std::string> message_text(const ChatMessageResponse& message) {
  if (!message.content) return std::nullopt;
  // Only a string with visible text counts as reasoning; null, blank or structured values do not.
  auto thought = [](const std::optional<Json>& v) {
    return v && v->is_string() && !is_unicode_blank(v->get_ref<const std::string&>());
  };
  // Content that follows reasoning often starts with blank lines: with reasoning "hm", "\n\nHello"
  // becomes "Hello". Without reasoning the content is returned untouched, and trailing space is
  // kept in both cases.
  if (thought(message.reasoning_content) || thought(message.reasoning))
    return std::string(trim_start_unicode_space(*message.content));
  return message.content;
}

Result<std::optional<std::string>> send_chat_completion(const ProviderEndpoint& provider, std::string_view api_key,
                                                        std::string_view model, std::string_view user_content,
                                                        const std::optional<std::string>& system_prompt,
                                                        const std::optional<OrderedJson>& json_schema,
                                                        bool disable_reasoning, const Limits& limits,
                                                        const std::function<bool()>& cancelled) {
  const std::string base(without_trailing_slashes(provider.base_url));
  const std::string url = base + "/chat/completions";
  log::debug(kTarget, "Sending chat completion request to: {}", redact_url_text(url));

  auto client = build_http_client(provider.id, api_key, limits);
  if (!client) return fail(client.error());

  OrderedJson body = OrderedJson::object();
  body["model"] = model;
  OrderedJson messages = OrderedJson::array();
  if (system_prompt) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
  messages.push_back({{"role", "user"}, {"content", user_content}});
  body["messages"] = std::move(messages);
  body["stream"] = false;
  if (json_schema) {
    OrderedJson format = OrderedJson::object();
    format["name"] = "transcription_output";
    format["strict"] = true;
    format["schema"] = *json_schema;
    body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(format)}};
  }
  // Keyed by address and model, so one model's refusal does not affect others at the same
  // endpoint. The trimmed base makes spellings with and without a final slash share an entry.
  const std::string rejected_key = base + "|" + std::string(model);
  // Records whether a reasoning field really went out; only then can the retry below change
  // anything.
  bool reasoning_sent = false;
  if (disable_reasoning && !reasoning_rejected(rejected_key)) {
    reasoning_sent = true;
    // Chosen by address before the provider id is looked at, so it also applies to a custom
    // provider pointed at this host. Exactly one of the three fields is set.
    if (ascii_lower(provider.base_url).find(kDeepSeekHost) != std::string::npos) {
      body["thinking"] = {{"type", "disabled"}};
    } else if (provider.id == "openrouter") {
      OrderedJson reasoning = OrderedJson::object();
      reasoning["effort"] = "none";
      reasoning["exclude"] = true;
      body["reasoning"] = std::move(reasoning);
    } else {
      body["reasoning_effort"] = "none";
    }
  }

  // Declared outside the lambda so that a cancellation seen during the first exchange still holds
  // for the retry. It must outlive each send, which keeps a pointer to it.
  std::atomic<bool> stop{false};
  auto post = [&](const OrderedJson& doc) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    // The replace handler turns invalid UTF-8 in the prompt into U+FFFD; the default handler would
    // throw from dump.
    request.body = doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    request.cancel = &stop;
    request.on_tick = [&] {
      if (cancelled && cancelled()) stop = true;
    };
    return client->send(request);
  };
  auto response = post(body);
  if (!response) return fail(request_error_text("HTTP request failed", response.error()));
  log_response("Chat completion response", *response);

  // Only these two statuses suggest a refused field. A 401 or 500, for example, goes straight to
  // the error return below.
  if ((response->status == 400 || response->status == 422) && reasoning_sent) {
    // Must be read before the retry, which overwrites response.
    const std::string rejection =
        body_text(*response, "Failed to read reasoning rejection response", api_key, limits.max_error_body_bytes);
    log::info(kTarget, "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
              http::status_text(response->status), rejection);
    // Only one of these is present, but erasing a missing key does nothing, so the branch taken
    // above need not be known.
    for (const char* field : {"reasoning_effort", "reasoning", "thinking"}) body.erase(field);
    response = post(body);
    if (!response) return fail(request_error_text("HTTP retry failed", response.error()));
    log_response("Chat completion retry response", *response);
    // Remembered only when the same request succeeds without the fields. If the retry fails too,
    // the cause lay elsewhere, and the next call sends the fields again.
    if (response->success()) {
      log::info(kTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                redact_url_text(base), model);
      remember_reasoning_rejected(rejected_key);
    }
  }

  // After a retry this judges the second answer, so the reported status and body are the retry's
  // and the first refusal is only in the log.
  if (!response->success())
    return fail(fmt::format("API request failed with status {}: {}", http::status_text(response->status),
                            body_text(*response, "Failed to read API error response", api_key, limits.max_error_body_bytes)));
  // A success status can still come with a body that broke off; it is reported as a read error
  // rather than as bad JSON.
  if (response->body_error) return fail(request_error_text("Failed to parse API response", *response->body_error));
  auto message = decode_completion(response->body);
  if (!message) return fail(request_error_text("Failed to parse API response", decode_error(*response, message.error())));
  // No choice is a success without text, which callers can tell apart from a failure.
  if (!*message) return std::optional<std::string>();
  return message_text(**message);
}

Result<std::vector<std::string>> fetch_post_process_models(std::string_view provider_id,
                                                           const std::vector<ProviderEndpoint>& providers,
                                                           const std::map<std::string, std::string>& api_keys,
                                                           const Limits& limits) {
  auto found = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.id == provider_id; });
  if (found == providers.end()) return fail(fmt::format("Provider '{}' not found", provider_id));
  const ProviderEndpoint& provider = *found;
  // Answered with a fixed entry before the key check, so it needs neither a key nor a request.
  if (provider.id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};

  auto key_entry = api_keys.find(provider.id);
  const std::string api_key = key_entry == api_keys.end() ? std::string() : key_entry->second;
  // A "custom" provider may run without authentication, so it alone may go on without a key.
  if (is_unicode_blank(api_key) && provider.id != "custom")
    return fail(fmt::format("API key is required for {}. Please add an API key to list available models.",
                            provider.label));

  const std::string url = std::string(without_trailing_slashes(provider.base_url)) + "/models";
  log::debug(kTarget, "Fetching models from: {}", redact_url_text(url));
  auto client = build_http_client(provider.id, api_key, limits);
  if (!client) return fail(client.error());

  http::Request request;
  request.url = url;
  auto response = client->send(request);
  if (!response) return fail(request_error_text("Failed to fetch models", response.error()));
  log_response("Model list response", *response);

  if (!response->success())
    return fail(fmt::format("Model list request failed ({}): {}", http::status_text(response->status),
                            body_text(*response, "Failed to read model list error", api_key, limits.max_error_body_bytes)));
  if (response->body_error) return fail(request_error_text("Failed to parse model list response", *response->body_error));
  auto doc = parse_json(response->body);
  if (!doc) return fail(request_error_text("Failed to parse model list response", decode_error(*response, doc.error())));

  std::vector<std::string> ids;
  // Two shapes are accepted: an object with a "data" array, or a bare array of strings. Valid JSON
  // of another shape gives an empty list, not an error.
  if (doc->is_object() && doc->contains("data") && (*doc)["data"].is_array()) {
    for (const auto& element : (*doc)["data"]) {
      if (!element.is_object()) continue;
      // "id" is tried first and the break stops after one hit, so an element with both adds only
      // its id, and one with neither adds nothing.
      for (const char* member : {"id", "name"}) {
        auto it = element.find(member);
        if (it != element.end() && it->is_string()) {
          ids.push_back(it->get<std::string>());
          break;
        }
      }
    }
  } else if (doc->is_array()) {
    for (const auto& element : *doc)
      if (element.is_string()) ids.push_back(element.get<std::string>());
  }
  return ids;
}

}  // namespace vorsaline::llm_client
