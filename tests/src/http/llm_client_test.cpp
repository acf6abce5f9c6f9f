#include "src/llm_client.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "src/base/logging.h"
#include "tests/src/http/local_server.h"

namespace vorsaline::llm_client {
namespace src_http_llm_client_test {
namespace {

using testing::json_reply;
using testing::LocalServer;
using testing::ReceivedRequest;
using testing::Reply;
using namespace std::chrono_literals;

const char* const kCompletion = R"({"choices":[{"message":{"role":"assistant","content":"Rewritten."}}]})";

ProviderEndpoint provider_at(const LocalServer& server, std::string id = "openai", std::string path = "/v1") {
  return {std::move(id), "Provider", server.url(path)};
}

Result<std::optional<std::string>> ask(const ProviderEndpoint& p, std::string_view key = "", std::string_view model = "m",
                                       bool disable_reasoning = false, const Limits& limits = {}) {
  return send_chat_completion(p, key, model, "hello", std::nullopt, std::nullopt, disable_reasoning, limits);
}

// A server that refuses any request carrying a reasoning field with 400, like a strict endpoint.
Reply strict_endpoint(const ReceivedRequest& req) {
  const auto doc = Json::parse(req.body);
  if (doc.contains("reasoning_effort") || doc.contains("reasoning") || doc.contains("thinking"))
    return json_reply(400, "Bad Request", R"({"error":{"message":"unknown field"}})");
  return json_reply(200, "OK", kCompletion);
}

bool has_reasoning(const ReceivedRequest& req) {
  const auto doc = Json::parse(req.body);
  return doc.contains("reasoning_effort") || doc.contains("reasoning") || doc.contains("thinking");
}

TEST(LlmClient, AuthenticationHeadersFollowTheProvider) {
  struct Case {
    std::string provider;
    std::string key;
    std::optional<std::string> authorization;
    std::optional<std::string> x_api_key;
  };
  const Case cases[] = {
      {"openai", "sk-1", "Bearer sk-1", std::nullopt},
      {"anthropic", "sk-ant", std::nullopt, "sk-ant"},
      {"Anthropic", "sk-ant", "Bearer sk-ant", std::nullopt},
      {"custom", "", std::nullopt, std::nullopt},
      {"anthropic", "", std::nullopt, std::nullopt},
      {"openrouter", "sk\t2", "Bearer sk\t2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " / " + c.key);
    LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", kCompletion); });
    auto answer = ask(provider_at(server, c.provider), c.key);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const ReceivedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), c.authorization);
    EXPECT_EQ(sent.header("x-api-key"), c.x_api_key);
    EXPECT_EQ(sent.header("anthropic-version"),
              c.x_api_key ? std::optional<std::string>("2023-06-01") : std::nullopt);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Vorsaline/0.1");
    EXPECT_EQ(sent.header("X-Title"), "Vorsaline");
  }
}

TEST(LlmClient, KeysThatCannotBeSentFailBeforeAnyRequest) {
  LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", kCompletion); });
  struct Case {
    std::string provider;
    std::string key;
    std::string prefix;
  };
  const Case cases[] = {
      {"openai", "sk-line\nfeed", "Invalid authorization header value: "},
      {"anthropic", "sk-del\x7f", "Invalid API key header value: "},
      {"custom", std::string("sk-nul\0x", 8), "Invalid authorization header value: "},
  };
  for (const auto& c : cases) {
    auto answer = ask(provider_at(server, c.provider), c.key);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
    EXPECT_EQ(answer.error().find("sk-"), std::string::npos) << "the key is echoed: " << answer.error();
    EXPECT_FALSE(build_http_client(c.provider, c.key).has_value());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(LlmClient, RequestBodyHasTheFieldsInOrder) {
  struct Case {
    const char* what;
    std::string id;
    std::string path;
    std::optional<std::string> system;
    std::optional<OrderedJson> schema;
    bool disable_reasoning;
    std::string body;
  };
  const OrderedJson schema = OrderedJson::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  const std::vector<Case> cases = {
      {"plain prompt", "openai", "/v1", std::nullopt, std::nullopt, false,
       R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false})"},
      {"structured output with an empty system prompt", "openai", "/v1", "", schema, false,
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"hello"}],"stream":false,)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,)"
       R"("schema":{"type":"object","properties":{"text":{"type":"string"}}}}}})"},
      {"reasoning off, generic", "custom", "/v1", "Be brief.", std::nullopt, true,
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}],)"
       R"("stream":false,"reasoning_effort":"none"})"},
      {"reasoning off, openrouter", "openrouter", "/v1", std::nullopt, std::nullopt, true,
       R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false,)"
       R"("reasoning":{"effort":"none","exclude":true}})"},
      {"reasoning off, the DeepSeek host in capitals", "custom", "/API.DeepSeek.COM/v1", std::nullopt, std::nullopt, true,
       R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false,"thinking":{"type":"disabled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", kCompletion); });
    auto answer = send_chat_completion(provider_at(server, c.id, c.path + "//"), "", "m", "hello", c.system, c.schema,
                                       c.disable_reasoning);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "Rewritten.");
    const ReceivedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path + "/chat/completions");
    EXPECT_EQ(sent.body, c.body);
  }
}

TEST(LlmClient, EndpointThatRefusesReasoningFieldsIsRememberedPerModel) {
  LocalServer server(strict_endpoint);
  const ProviderEndpoint p = provider_at(server, "custom");
  auto first = ask(p, "", "model-a", true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "Rewritten.");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has_reasoning(sent[0]));
  EXPECT_FALSE(has_reasoning(sent[1]));

  // Same base address (trailing slashes do not matter) and model: straight to the plain request.
  ProviderEndpoint slashed = p;
  slashed.base_url += "//";
  ASSERT_TRUE(ask(slashed, "", "model-a", true).has_value());
  sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(has_reasoning(sent[2]));

  // Another model on the same endpoint is asked with the fields again.
  ASSERT_TRUE(ask(p, "", "model-b", true).has_value());
  sent = server.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(has_reasoning(sent[3]));
  EXPECT_FALSE(has_reasoning(sent[4]));
}

TEST(LlmClient, RefusalsEndInTheLastStatusAndBody) {
  std::atomic<int> n{0};
  LocalServer twice([&](const ReceivedRequest&) {
    return json_reply(400, "Bad Request", "refusal " + std::to_string(++n));
  });
  auto answer = ask(provider_at(twice, "custom"), "", "model-c", true);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "API request failed with status 400 Bad Request: refusal 2");
  EXPECT_EQ(twice.request_count(), 2u);

  // Nothing to retry without reasoning fields.
  LocalServer once([](const ReceivedRequest&) { return json_reply(422, "Unprocessable Entity", R"({"bad":1})"); });
  auto plain = ask(provider_at(once, "openai"), "", "m", false);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), R"(API request failed with status 422 Unprocessable Entity: {"bad":1})");
  EXPECT_EQ(once.request_count(), 1u);

  // A retry that fails differently is the answer, and the endpoint is not remembered.
  LocalServer then_500([&](const ReceivedRequest& req) {
    return has_reasoning(req) ? json_reply(400, "Bad Request", "no") : json_reply(503, "Service Unavailable", "busy");
  });
  auto busy = ask(provider_at(then_500, "custom"), "", "model-d", true);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "API request failed with status 503 Service Unavailable: busy");
  ASSERT_FALSE(ask(provider_at(then_500, "custom"), "", "model-d", true).has_value());
  EXPECT_TRUE(has_reasoning(then_500.requests().at(2)));
}

TEST(LlmClient, ReadsTheFirstChoice) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"no choices", R"({"choices":[]})", std::nullopt},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {"no content", R"({"choices":[{"message":{"role":"assistant"}}]})", std::nullopt},
      {"first choice wins", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
      {"thinking model: leading space goes", R"({"choices":[{"message":{"content":"\n\nword  ","reasoning_content":"I think"}}]})",
       "word  "},
      {"reasoning member counts too", R"({"choices":[{"message":{"content":" \u3000word","reasoning":"hm"}}]})", "word"},
      {"blank reasoning keeps the content", R"({"choices":[{"message":{"content":"\n\nword","reasoning_content":"  "}}]})",
       "\n\nword"},
      {"reasoning object keeps the content",
       R"({"choices":[{"message":{"content":"\n\nword","reasoning_content":{"steps":1}}}]})", "\n\nword"},
      {"unknown members are ignored", R"({"id":"x","choices":[{"index":0,"message":{"content":"ok","extra":[1]}}],"usage":{}})",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server([&](const ReceivedRequest&) { return json_reply(200, "OK", c.body); });
    auto answer = ask(provider_at(server));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST(LlmClient, AnswersThatDoNotFitAreDecodeErrors) {
  for (const std::string body : {R"({})", R"({"choices":[{}]})", R"({"choices":[{"message":{"content":5}}]})",
                                 R"({"choices":{}})", "<html>not json</html>"}) {
    SCOPED_TRACE(body);
    LocalServer server([&](const ReceivedRequest&) { return json_reply(200, "OK", body); });
    auto answer = ask(provider_at(server));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Failed to parse API response (kind: decode, url: " + server.url("/v1/chat/completions") + ")");
  }
}

TEST(LlmClient, ErrorBodiesAreCappedAndNeverEchoTheKey) {
  const std::string key = "sk-live-0123456789";
  LocalServer server([&](const ReceivedRequest& req) {
    return json_reply(401, "Unauthorized",
                      "{\"error\":\"bad key " + key + "\",\"header\":\"" + req.header("Authorization").value_or("") +
                          "\",\"pad\":\"" + std::string(5000, 'p') + "\x1b\"}");
  });
  auto answer = ask(provider_at(server), key);
  ASSERT_FALSE(answer.has_value());
  const std::string prefix = "API request failed with status 401 Unauthorized: {\"error\":\"bad key [REDACTED]\"";
  EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error().substr(0, 200);
  EXPECT_EQ(answer.error().find(key), std::string::npos);
  EXPECT_NE(answer.error().find("Bearer [REDACTED]"), std::string::npos);
  EXPECT_LE(answer.error().size(), 2048u + 100u);
  EXPECT_TRUE(answer.error().ends_with("…"));
}

TEST(LlmClient, TransportErrorsNameTheRedactedAddressAndClasses) {
  const int port = testing::closed_port();
  ProviderEndpoint nowhere{"custom", "Custom", "http://user:pw@127.0.0.1:" + std::to_string(port) + "/v1?token=t"};
  auto answer = ask(nowhere);
  ASSERT_FALSE(answer.has_value());
  // The query (which here swallows the path) goes with the user name and password.
  const std::string prefix = "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" +
                             std::to_string(port) + "/v1): caused by: Couldn't connect to server -> ";
  EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
  EXPECT_EQ(answer.error().find("pw"), std::string::npos) << answer.error();

  LocalServer slow([](const ReceivedRequest&) {
    Reply r = json_reply(200, "OK", kCompletion);
    r.delay = 5s;
    return r;
  });
  Limits quick;
  quick.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = ask(provider_at(slow), "", "m", false, quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().starts_with("HTTP request failed (kind: request, timeout, url: " +
                                       slow.url("/v1/chat/completions") + "): caused by: "))
      << late.error();

  LocalServer huge([](const ReceivedRequest&) { return json_reply(200, "OK", std::string(3u << 20, ' ') + kCompletion); });
  Limits small;
  small.max_response_bytes = 1u << 20;
  auto big = ask(provider_at(huge), "", "m", false, small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "Failed to parse API response (kind: body, url: " + huge.url("/v1/chat/completions") +
                             "): caused by: the answer is larger than 1048576 bytes");
}

TEST(LlmClient, KeyStaysOffPlainHttpToOtherHostsAndOffRedirects) {
  LocalServer proxy([](const ReceivedRequest&) { return json_reply(200, "OK", kCompletion); });
  testing::ScopedEnv env({{"http_proxy", proxy.url()}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}});
  const ProviderEndpoint remote{"custom", "Custom", "http://llm.example.test/v1"};
  auto refused = ask(remote, "sk-secret");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "HTTP request failed (kind: builder, url: http://llm.example.test/v1/chat/completions): caused by: an API "
            "key is sent only over https, or over plain http to this computer");
  auto models = fetch_post_process_models("custom", {remote}, {{"custom", "sk-secret"}});
  ASSERT_FALSE(models.has_value());
  EXPECT_TRUE(models.error().starts_with("Failed to fetch models (kind: builder")) << models.error();
  EXPECT_EQ(proxy.request_count(), 0u);

  // Keyless, the same address is fine.
  ASSERT_TRUE(ask(remote, "").has_value());
  EXPECT_EQ(proxy.request_count(), 1u);

  LocalServer elsewhere([](const ReceivedRequest&) { return json_reply(200, "OK", kCompletion); });
  LocalServer moved([&](const ReceivedRequest&) {
    Reply r;
    r.status = 308;
    r.reason = "Permanent Redirect";
    r.headers = {{"Location", elsewhere.url("/v1/chat/completions")}};
    r.body = "moved";
    return r;
  });
  auto redirected = ask(provider_at(moved), "sk-secret");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(), "API request failed with status 308 Permanent Redirect: moved");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(LlmClient, LogsCarryRedactedAddressesAndNeverTheKey) {
  const std::string key = "sk-log-secret-42";
  std::mutex mutex;
  std::vector<std::string> lines;
  auto sink = log::make_callback_sink([&](const log::Record& r) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  log::add_sink(sink);
  const log::Filter before = log::current_filter();
  log::set_filter(log::Filter{log::Level::trace, {}});

  LocalServer server([&](const ReceivedRequest& req) {
    if (has_reasoning(req)) return json_reply(400, "Bad Request", "refused " + req.header("Authorization").value_or(""));
    return json_reply(200, "OK", kCompletion);
  });
  ProviderEndpoint p{"custom", "Custom", "http://me:pw@127.0.0.1:" + std::to_string(server.port()) + "/v1?q=1"};
  ASSERT_TRUE(ask(p, key, "logged-model", true).has_value());
  LocalServer broken([](const ReceivedRequest&) { return json_reply(200, "OK", "{}"); });
  ASSERT_FALSE(ask(provider_at(broken), key).has_value());

  log::set_filter(before);
  log::remove_sink(sink);
  std::lock_guard lock(mutex);
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("keffa_app_lib::llm_client Sending chat completion request to: http://127.0.0.1:"));
  EXPECT_TRUE(has("Chat completion response received with status 400 Bad Request over HTTP/1.1 from http://127.0.0.1:"));
  EXPECT_TRUE(has("Endpoint rejected request with reasoning disabled (status 400 Bad Request): refused Bearer [REDACTED]. "
                  "Retrying without reasoning fields"));
  EXPECT_TRUE(has("Chat completion retry response received with status 200 OK"));
  EXPECT_TRUE(has("will skip them from now on"));
  EXPECT_TRUE(has("Failed to parse API response (kind: decode"));
  EXPECT_FALSE(has(key));
  EXPECT_FALSE(has("pw@"));
}

TEST(LlmClient, RedactsAddresses) {
  EXPECT_EQ(redact_url_text("https://me:secret@api.example.com:8443/v1/x?key=1#f"), "https://api.example.com:8443/v1/x");
  EXPECT_EQ(redact_url_text("::not a url::"), "<invalid URL>");
  EXPECT_EQ(redact_url_text(""), "<invalid URL>");
}

TEST(LlmModels, ListsTheProvidersModels) {
  struct Case {
    const char* what;
    int status;
    std::string reason;
    std::string body;
    std::optional<std::vector<std::string>> ids;
    std::string error_prefix = {};
  };
  const std::vector<Case> cases = {
      {"data with ids and names", 200, "OK", R"({"data":[{"id":"a"},{"name":"b"},{"id":3,"name":"c"},"d",{"x":1}]})",
       std::vector<std::string>{"a", "b", "c"}},
      {"bare array with duplicates", 200, "OK", R"(["x","y","x",1])", std::vector<std::string>{"x", "y", "x"}},
      {"array of objects", 200, "OK", R"([{"id":"a"}])", std::vector<std::string>{}},
      {"data not an array", 200, "OK", R"({"data":"a"})", std::vector<std::string>{}},
      {"not JSON", 200, "OK", "<html>", std::nullopt, "Failed to parse model list response (kind: decode"},
      {"an error status", 401, "Unauthorized", R"({"error":"no"})", std::nullopt,
       R"(Model list request failed (401 Unauthorized): {"error":"no"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server([&](const ReceivedRequest&) { return json_reply(c.status, c.reason, c.body); });
    const ProviderEndpoint p{"openai", "OpenAI", server.url("/v1/")};
    auto ids = fetch_post_process_models("openai", {p}, {{"openai", "sk-1"}});
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/models");
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-1");
    if (c.ids) {
      ASSERT_TRUE(ids.has_value()) << ids.error();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_TRUE(ids.error().starts_with(c.error_prefix)) << ids.error();
    }
  }
}

TEST(LlmModels, ChecksBeforeAnyRequest) {
  LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", R"({"data":[{"id":"m"}]})"); });
  const std::vector<ProviderEndpoint> providers = {
      {"openai", "OpenAI", server.url("/v1")},
      {"apple_intelligence", "Apple Intelligence", "not an address"},
      {"custom", "Custom", server.url("/v1")},
  };
  auto missing = fetch_post_process_models("nope", providers, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Provider 'nope' not found");

  auto apple = fetch_post_process_models("apple_intelligence", providers, {});
  ASSERT_TRUE(apple.has_value());
  EXPECT_EQ(*apple, std::vector<std::string>{"Apple Intelligence"});

  for (const auto& keys : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"openai", "   "}}}) {
    auto no_key = fetch_post_process_models("openai", providers, keys);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), "API key is required for OpenAI. Please add an API key to list available models.");
  }
  EXPECT_EQ(server.request_count(), 0u);

  auto custom = fetch_post_process_models("custom", providers, {});
  ASSERT_TRUE(custom.has_value()) << custom.error();
  EXPECT_EQ(*custom, std::vector<std::string>{"m"});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Authorization").has_value());
}

TEST(LlmModels, KeylessListFollowsRedirectsAndIsCapped) {
  LocalServer target([](const ReceivedRequest&) { return json_reply(200, "OK", R"(["moved-model"])"); });
  LocalServer origin([&](const ReceivedRequest&) {
    Reply r;
    r.status = 301;
    r.reason = "Moved Permanently";
    r.headers = {{"Location", target.url("/v2/models")}};
    return r;
  });
  auto moved = fetch_post_process_models("custom", {{"custom", "Custom", origin.url("/v1")}}, {});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, std::vector<std::string>{"moved-model"});

  LocalServer huge([](const ReceivedRequest&) {
    Reply r = json_reply(200, "OK", "[\"" + std::string(2u << 20, 'm') + "\"]");
    r.content_length = false;
    return r;
  });
  Limits small;
  small.max_response_bytes = 256u << 10;
  auto big = fetch_post_process_models("custom", {{"custom", "Custom", huge.url("/v1")}}, {}, small);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().starts_with("Failed to parse model list response (kind: body")) << big.error();
}

}  // namespace
}  // namespace src_http_llm_client_test
}  // namespace vorsaline::llm_client
