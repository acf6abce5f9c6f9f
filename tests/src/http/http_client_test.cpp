#include "src/http_client.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/http/local_server.h"

namespace vorsaline::http {
namespace src_http_client_test {
namespace {

using testing::LocalServer;
using testing::ReceivedRequest;
using testing::Reply;
using namespace std::chrono_literals;

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

Reply text_reply(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetAnswersStatusVersionHeadersAndBody) {
  LocalServer server([](const ReceivedRequest&) {
    Reply r;
    r.status = 201;
    r.reason = "Created";
    r.headers = {{"X-Answer", "forty-two"}};
    r.body = "made";
    return r;
  });
  ClientOptions options;
  options.default_headers = {{"User-Agent", "Vorsaline/0.1", false}};
  Client client = make_client(options);
  Request request;
  request.url = server.url("/things?x=1");
  request.headers = {{"X-Extra", "yes", false}};
  auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->success());
  EXPECT_EQ(response->http_version, "HTTP/1.1");
  EXPECT_EQ(response->header("x-answer"), "forty-two");
  EXPECT_EQ(response->body, "made");
  EXPECT_FALSE(response->body_error);

  ASSERT_EQ(server.request_count(), 1u);
  const ReceivedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/things?x=1");
  EXPECT_EQ(sent.header("User-Agent"), "Vorsaline/0.1");
  EXPECT_EQ(sent.header("X-Extra"), "yes");
  EXPECT_TRUE(sent.header("Accept-Encoding").has_value());
}

TEST(HttpClient, PostsMultipartPartsInOrderWithBinaryData) {
  LocalServer server([](const ReceivedRequest&) { return text_reply("ok"); });
  Client client = make_client();
  const std::string binary("RIFF\0\x01\xff\r\n--x", 13);
  Request request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.form = {{"model", "m1", std::nullopt, std::nullopt},
                  {"file", binary, "audio.wav", "audio/wav"},
                  {"names[]", "Ann", std::nullopt, std::nullopt}};
  auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  const ReceivedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // No 100-continue round trip before the upload.
  EXPECT_FALSE(sent.header("Expect").has_value());
  auto parts = testing::parse_multipart(sent);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "m1");
  EXPECT_FALSE(parts[0].file_name);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].file_name, "audio.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].data, binary);
  EXPECT_EQ(parts[2].name, "names[]");
  EXPECT_EQ(parts[2].data, "Ann");
}

TEST(HttpClient, PostsRawBody) {
  LocalServer server([](const ReceivedRequest&) { return text_reply("ok"); });
  Request request;
  request.method = "POST";
  request.url = server.url("/raw");
  request.headers = {{"Content-Type", "application/json", false}};
  request.body = R"({"a":1})";
  ASSERT_TRUE(make_client().send(request).has_value());
  const ReceivedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.body, R"({"a":1})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST(HttpClient, DecompressesAnswersAndCapsTheDecompressedSize) {
  const std::string plain(3u << 20, 'z');  // 3 MiB that compress to a few KiB
  LocalServer server([&](const ReceivedRequest&) {
    Reply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    r.body = gzip(plain);
    return r;
  });
  Request request;
  request.url = server.url("/z");

  auto full = make_client().send(request);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_FALSE(full->body_error);
  EXPECT_EQ(full->body, plain);

  ClientOptions capped;
  capped.max_response_bytes = 1u << 20;
  auto cut = make_client(capped).send(request);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  ASSERT_TRUE(cut->body_error);
  EXPECT_TRUE(cut->body_error->is(Error::body));
  EXPECT_NE(cut->body_error->text().find("larger than 1048576 bytes"), std::string::npos) << cut->body_error->text();
  EXPECT_LE(cut->body.size(), 1u << 20);
}

TEST(HttpClient, OversizedAnswerIsABodyErrorWithOrWithoutLength) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "until close");
    LocalServer server([&](const ReceivedRequest&) {
      Reply r = text_reply(std::string(4u << 20, 'a'));
      r.content_length = with_length;
      return r;
    });
    ClientOptions options;
    options.max_response_bytes = 64u << 10;
    Request request;
    request.url = server.url("/huge");
    auto response = make_client(options).send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error);
    EXPECT_TRUE(response->body_error->is(Error::body));
    EXPECT_NE(response->body_error->text().find("larger than 65536 bytes"), std::string::npos);
    EXPECT_LE(response->body.size(), 64u << 10);
  }
}

TEST(HttpClient, TotalTimeLimitEndsASlowAnswer) {
  LocalServer server([](const ReceivedRequest&) {
    Reply r = text_reply("late");
    r.delay = 5s;
    return r;
  });
  ClientOptions options;
  options.total_timeout = 300ms;
  Request request;
  request.url = server.url("/slow");
  const auto start = std::chrono::steady_clock::now();
  auto response = make_client(options).send(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is(Error::timeout));
  EXPECT_FALSE(response.error().is(Error::connect));
  EXPECT_LT(elapsed, 3s);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
  auto response = make_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is(Error::connect));
  EXPECT_TRUE(response.error().is(Error::request));
  EXPECT_EQ(response.error().url, request.url);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWithoutASecret) {
  LocalServer target([](const ReceivedRequest&) { return text_reply("moved here"); });
  LocalServer origin([&](const ReceivedRequest&) {
    Reply r;
    r.status = 302;
    r.reason = "Found";
    r.headers = {{"Location", target.url("/new")}};
    return r;
  });
  Request plain;
  plain.url = origin.url("/old");
  plain.headers = {{"X-Note", "public", false}};
  auto followed = make_client().send(plain);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_EQ(followed->effective_url, target.url("/new"));
  ASSERT_EQ(target.request_count(), 1u);

  Request secret = plain;
  secret.headers = {{"Authorization", "Bearer sk-secret", true}};
  auto stopped = make_client().send(secret);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(target.request_count(), 1u);  // the key never reached the other address
  EXPECT_EQ(origin.requests().back().header("Authorization"), "Bearer sk-secret");
}

TEST(HttpClient, SecretGoesOverPlainHttpOnlyToThisComputer) {
  // Plain-http traffic to other hosts would go to this proxy, so it sees what would have left.
  LocalServer proxy([](const ReceivedRequest&) { return text_reply("from proxy"); });
  LocalServer local([](const ReceivedRequest&) { return text_reply("local"); });
  testing::ScopedEnv env({{"http_proxy", proxy.url()}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}});
  const Header key{"Authorization", "Bearer sk-secret", true};

  Request remote;
  remote.url = "http://api.example.test/v1/models";
  remote.headers = {key};
  auto refused = make_client().send(remote);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(Error::builder));
  EXPECT_EQ(refused.error().url, "http://api.example.test/v1/models");
  EXPECT_NE(refused.error().text().find("only over https"), std::string::npos) << refused.error().text();
  EXPECT_EQ(proxy.request_count(), 0u);

  // Without a key the same request may go, through the proxy from the environment.
  remote.headers = {};
  auto proxied = make_client().send(remote);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text();
  EXPECT_EQ(proxied->body, "from proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://api.example.test/v1/models");

  // To a loopback address the key goes, directly and never through the proxy.
  for (const std::string& url : {local.url("/a"), "http://localhost:" + std::to_string(local.port()) + "/b"}) {
    Request loop;
    loop.url = url;
    loop.headers = {key};
    auto answer = make_client().send(loop);
    ASSERT_TRUE(answer.has_value()) << url << ": " << answer.error().text();
    EXPECT_EQ(answer->body, "local");
  }
  EXPECT_EQ(local.request_count(), 2u);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, RequestsThatCannotBeFormedSendNothing) {
  LocalServer server([](const ReceivedRequest&) { return text_reply("ok"); });
  struct Case {
    std::string url;
    Header header;
  };
  const Case cases[] = {
      {"file:///etc/passwd", {"X-A", "b", false}},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", {"X-A", "b", false}},
      {"not a url", {"X-A", "b", false}},
      {"127.0.0.1/no-scheme", {"X-A", "b", false}},
      {server.url("/injected"), {"X-A", "b\r\nX-Evil: 1", false}},
      {server.url("/bad-name"), {"Bad Name", "b", false}},
      {server.url("/nul"), {"X-A", std::string("b\0c", 3), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    request.url = c.url;
    request.headers = {c.header};
    auto response = make_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is(Error::builder)) << response.error().text();
    // The refused header's value (perhaps a key) is not echoed.
    EXPECT_EQ(response.error().text().find("X-Evil"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);

  ClientOptions bad;
  bad.default_headers = {{"Authorization", "Bearer a\nb", true}};
  auto client = Client::create(bad);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().is(Error::builder));
  EXPECT_EQ(client.error().text().find("Bearer"), std::string::npos);
}

TEST(HttpClient, StreamsTheBodyWithProgress) {
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + i % 26);
  LocalServer server([&](const ReceivedRequest&) { return text_reply(payload); });
  std::string streamed;
  std::vector<Progress> progress;
  Request request;
  request.url = server.url("/file");
  request.on_body = [&](std::string_view piece) -> Status {
    streamed.append(piece);
    return {};
  };
  request.on_progress = [&](const Progress& p) { progress.push_back(p); };
  auto response = make_client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_FALSE(response->body_error);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(streamed, payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, payload.size());
  EXPECT_EQ(progress.back().expected, payload.size());

  // A sink that fails (a full disk) ends the transfer with its own message.
  Request failing = request;
  failing.on_body = [](std::string_view) -> Status { return fail("disk full"); };
  auto stopped = make_client().send(failing);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(stopped->body_error);
  EXPECT_TRUE(stopped->body_error->is(Error::body));
  EXPECT_NE(stopped->body_error->text().find("disk full"), std::string::npos);
}

TEST(HttpClient, CancelFlagStopsAWaitingTransfer) {
  LocalServer server([](const ReceivedRequest&) {
    Reply r = text_reply("late");
    r.delay = 5s;
    return r;
  });
  std::atomic<bool> cancel{false};
  Request request;
  request.url = server.url("/slow");
  request.cancel = &cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto response = make_client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is(Error::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpUrl, LoopbackAndRedaction) {
  struct Case {
    const char* text;
    bool loopback;
    const char* redacted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", true, "http://127.0.0.1:8080/v1"},
      {"http://127.3.4.5/", true, "http://127.3.4.5/"},
      {"http://LOCALHOST:1234/a", true, "http://LOCALHOST:1234/a"},
      {"http://[::1]:9000/x", true, "http://[::1]:9000/x"},
      {"http://[::ffff:127.0.0.1]/", true, nullptr},
      {"https://user:pa55@api.example.com/v1/models?key=sk-1#frag", false, "https://api.example.com/v1/models"},
      {"http://128.0.0.1/", false, "http://128.0.0.1/"},
      {"http://localhost.example.com/", false, "http://localhost.example.com/"},
      // libcurl reads the part before "@" as user information; the transfer connects where this parse says.
      {"http://evil.example\\@127.0.0.1/", true, "http://127.0.0.1/"},
      {"http://10.0.0.1:11434/v1", false, "http://10.0.0.1:11434/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    if (!url) {
      // Unparseable is fine for the odd ones: never treated as loopback then.
      EXPECT_EQ(c.redacted, nullptr);
      continue;
    }
    EXPECT_EQ(url->is_loopback(), c.loopback);
    if (c.redacted) {
      EXPECT_EQ(url->redacted(), c.redacted);
    }
  }
  EXPECT_FALSE(Url::parse("no scheme here"));
  EXPECT_FALSE(Url::parse(""));
}

TEST(HttpText, StatusHeaderValuesAndExcerpts) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  struct Value {
    std::string text;
    bool valid;
  };
  const Value values[] = {{"Bearer abc", true}, {"a\tb", true}, {"a\nb", false}, {"a\rb", false},
                          {std::string("a\0b", 3), false}, {"a\x7f", false}, {"ключ", true}, {"", true}};
  for (const auto& v : values) EXPECT_EQ(is_valid_header_value(v.text), v.valid) << v.text;

  struct Cut {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Cut cuts[] = {
      {"plain", 10, "plain"},
      {"line\none\r\n\ttab\x1b[31m", 100, "lineonetab[31m"},
      {"abcdef", 3, "abc…"},
      {"ééé", 5, "éé…"},                       // never half a character
      {"a\xc2\x85" "b", 10, "ab"},             // C1 control (NEL)
      {"x\xff" "y", 10, "x\xEF\xBF\xBDy"},      // a stray byte becomes U+FFFD
  };
  for (const auto& c : cuts) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace src_http_client_test
}  // namespace vorsaline::http
