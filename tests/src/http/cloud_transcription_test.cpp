/*
 * Runs the transcription client against small HTTP servers on this machine and checks both
 * directions: what a request carries, and how an answer becomes a transcript or an error text.
 * Each test builds a request from one shared base, changes the fields it is about, calls
 * transcribe() and compares the result with exact text. Request counts prove the negative cases,
 * where a key must not travel. Other tests use short limits and broken replies to reach the
 * timeout and failure paths without long waits.
 */
#include "src/cloud_transcription.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/src/http/local_server.h"

namespace vorsaline::cloud_transcription {
namespace src_http_cloud_transcription_test {
namespace {

using testing::json_reply;
using testing::LocalServer;
using testing::ReceivedRequest;
using testing::Reply;
using namespace std::chrono_literals;

// The length is given because the bytes contain zeros; built from the literal alone, the string
// would end after `RIFF` and one byte. The tests only compare these bytes, so no samples follow.
const std::string kAudio("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0", 28);

// Leaves key, language, prompt and speakers at their defaults, so a test sets just what it is
// about. The server must stay alive until the request has been made.
CloudRequest base_request(const LocalServer& server) {
  CloudRequest r;
  r.base_url = server.url("/v1");
  r.model = "whisper-1";
  r.audio = kAudio;
  return r;
}

TEST(CloudTranscription, SendsTheFormHeadersAndAddressOfEachMode) {
  struct Case {
    const char* what;
    std::string base_suffix;
    std::string model;
    bool translate;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::string> key;
    std::vector<KnownSpeakerReference> speakers;
    std::string path;
    std::vector<std::pair<std::string, std::string>> parts;  // the audio part as "<audio>"
    std::optional<std::string> authorization;
  };
  // Parts are compared in order, so moving a field in the form breaks these rows. A model whose
  // name contains `diarize`, in any letter case, asks for diarized_json, adds chunking and drops
  // the prompt. Translating overrides that: plain json, the prompt sent, no language and no
  // speakers. Speaker samples become base64 data addresses, where the bytes 0, 1, 2 give `AAEC`.
  // Values that are blank after trimming are left out, and a key is trimmed before use.
  const std::vector<Case> cases = {
      {"transcribe with language, prompt and key", "/v1", "whisper-1", false, "de", "Names: Ann", " sk-1 \t", {},
       "/v1/audio/transcriptions",
       {{"model", "whisper-1"}, {"response_format", "json"}, {"file", "<audio>"}, {"language", "de"},
        {"prompt", "Names: Ann"}},
       "Bearer sk-1"},
      {"trailing slashes, translate drops the language", "/v1///", "whisper-1", true, "de", std::nullopt, std::nullopt, {},
       "/v1/audio/translations",
       {{"model", "whisper-1"}, {"response_format", "json"}, {"file", "<audio>"}},
       std::nullopt},
      {"diarize in any case, known speakers, no prompt", "/v1/", "GPT-4o-Transcribe-DiArIzE", false, "en", "ignored",
       "sk-2", {{"Ann", "AAA"}, {"Bob", std::string("\0\x01\x02", 3)}},
       "/v1/audio/transcriptions",
       {{"model", "GPT-4o-Transcribe-DiArIzE"}, {"response_format", "diarized_json"}, {"file", "<audio>"},
        {"language", "en"}, {"chunking_strategy", "auto"},
        {"known_speaker_names[]", "Ann"}, {"known_speaker_references[]", "data:audio/wav;base64,QUFB"},
        {"known_speaker_names[]", "Bob"}, {"known_speaker_references[]", "data:audio/wav;base64,AAEC"}},
       "Bearer sk-2"},
      {"diarize without speakers still chunks", "/v1", "gpt-4o-diarize", false, std::nullopt, "ignored", std::nullopt, {},
       "/v1/audio/transcriptions",
       {{"model", "gpt-4o-diarize"}, {"response_format", "diarized_json"}, {"file", "<audio>"},
        {"chunking_strategy", "auto"}},
       std::nullopt},
      {"diarize model but translating", "/v1", "gpt-4o-diarize", true, "fr", "Hint", std::nullopt, {{"Ann", "AAA"}},
       "/v1/audio/translations",
       {{"model", "gpt-4o-diarize"}, {"response_format", "json"}, {"file", "<audio>"}, {"prompt", "Hint"}},
       std::nullopt},
      {"blank prompt, empty language and a white-space key send nothing", "/v1", "m", false, "", " \n ", "   ", {},
       "/v1/audio/transcriptions",
       {{"model", "m"}, {"response_format", "json"}, {"file", "<audio>"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server per row starts the request count at zero, so the check for exactly one
    // request holds for each row.
    LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", R"({"text":"ok"})"); });
    CloudRequest r = base_request(server);
    r.base_url = server.url(c.base_suffix);
    r.model = c.model;
    r.translate = c.translate;
    r.language = c.language;
    r.prompt = c.prompt;
    r.api_key = c.key;
    r.known_speakers = c.speakers;
    auto result = transcribe(r);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(server.request_count(), 1u);
    const ReceivedRequest sent = server.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.header("User-Agent"), "Vorsaline/0.1");
    EXPECT_EQ(sent.header("X-Title"), "Vorsaline");
    // Both sides are optional, so a row without a value demands that the header is absent, not
    // merely empty.
    EXPECT_EQ(sent.header("Authorization"), c.authorization);
    auto parts = testing::parse_multipart(sent);
    std::vector<std::pair<std::string, std::string>> got;
    // The audio bytes are replaced by a marker here to keep failure messages readable; the loop
    // below compares the real bytes.
    for (const auto& p : parts) got.emplace_back(p.name, p.name == "file" ? "<audio>" : p.data);
    EXPECT_EQ(got, c.parts);
    for (const auto& p : parts) {
      if (p.name != "file") continue;
      EXPECT_EQ(p.data, kAudio);
      EXPECT_EQ(p.file_name, "audio.wav");
      EXPECT_EQ(p.content_type, "audio/wav");
    }
  }
}

TEST(CloudTranscription, ReadsTheAnswer) {
  struct Case {
    const char* what;
    int status;
    std::string reason;
    std::string body;
    std::optional<std::string> text;   // expected transcript, or
    std::optional<std::string> error;  // expected error text
    std::vector<TimedSegment> segments = {};
  };
  // Seconds become whole milliseconds: 1.2345 gives 1235, negative or non-numeric times give 0,
  // and 1e300 is capped at 1,000,000,000. An end before its start is kept as it is. A segment
  // without a speaker is dropped, while one with empty or non-text content stays in the list but
  // adds nothing to the joined text. An error status wins over a transcript in the body, and an
  // error message wins even on status 200.
  const std::vector<Case> cases = {
      {"text trimmed", 200, "OK", R"({"text":"  hello  "})", "hello", std::nullopt},
      {"empty text is a transcript", 200, "OK", R"({"text":""})", "", std::nullopt},
      {"segments with speakers", 200, "OK",
       R"({"segments":[{"speaker":"A","start":1.2345,"end":2,"text":" word "},{"start":3,"end":4,"text":"dropped"}]})",
       "word", std::nullopt, {{1235, 2000, "word", "A"}}},
      {"segment texts joined, empty ones skipped, bad numbers", 200, "OK",
       R"({"segments":[{"speaker":"A","start":-3,"end":"x","text":"one"},{"speaker":"B","start":1e300,"end":1,"text":"  "},)"
       R"({"speaker":"C","start":2,"end":3,"text":"two"},{"speaker":"D","text":7}]})",
       "one two", std::nullopt,
       {{0, 0, "one", "A"}, {1'000'000'000, 1000, "", "B"}, {2000, 3000, "two", "C"}, {0, 0, "", "D"}}},
      {"text wins over segments", 200, "OK", R"({"text":"whole","segments":[{"speaker":"A","text":"part"}]})", "whole",
       std::nullopt, {{0, 0, "part", "A"}}},
      {"error message with status", 401, "Unauthorized", R"({"error":{"message":"Invalid key"}})", std::nullopt,
       "401 Unauthorized: Invalid key"},
      {"error message on a success status", 200, "OK", R"({"error":{"message":"quota"}})", std::nullopt, "quota"},
      {"a text on an error status is still an error", 500, "Internal Server Error", R"({"text":"hi"})", std::nullopt,
       R"(500 Internal Server Error: The provider's answer carried no transcript: {"text":"hi"})"},
      {"an empty text on an error status with a message", 400, "Bad Request",
       R"({"text":"","error":{"message":"bad audio"}})", std::nullopt, "400 Bad Request: bad audio"},
      {"no transcript", 200, "OK", "{\"foo\":\n1}", std::nullopt,
       R"(The provider's answer carried no transcript: {"foo":1})"},
      {"error that is not an object", 200, "OK", R"({"error":"nope"})", std::nullopt,
       R"(The provider's answer carried no transcript: {"error":"nope"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server([&](const ReceivedRequest&) { return json_reply(c.status, c.reason, c.body); });
    auto result = transcribe(base_request(server));
    // Each row sets either a text or an error, and that decides which outcome is demanded.
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->text, *c.text);
      // The sizes must match before the loop indexes both lists.
      ASSERT_EQ(result->segments.size(), c.segments.size());
      for (size_t i = 0; i < c.segments.size(); ++i) {
        EXPECT_EQ(result->segments[i].start_ms, c.segments[i].start_ms) << i;
        EXPECT_EQ(result->segments[i].end_ms, c.segments[i].end_ms) << i;
        EXPECT_EQ(result->segments[i].speaker, c.segments[i].speaker) << i;
        EXPECT_EQ(result->segments[i].text, c.segments[i].text) << i;
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(CloudTranscription, NotJsonSaysSoWithTheStatusOnlyOnErrors) {
  // On 200 the status would tell nothing, so no prefix is expected; on 502 it comes first.
  for (auto [status, prefix] : {std::pair{200, ""}, std::pair{502, "502 Bad Gateway: "}}) {
    LocalServer server([&](const ReceivedRequest&) {
      Reply r;
      r.status = status;
      r.reason = status == 200 ? "OK" : "Bad Gateway";
      // The escape byte starts a terminal sequence that clears the screen, so echoing it into an
      // error text could disturb a log shown in a terminal.
      r.body = "<html><body>\x1b[2J oops</body></html>";
      return r;
    });
    auto result = transcribe(base_request(server));
    ASSERT_FALSE(result.has_value());
    const std::string expected = std::string(prefix) + "The provider answered with something that is not JSON: ";
    EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
    EXPECT_EQ(result.error().find('\x1b'), std::string::npos);
  }
}

TEST(CloudTranscription, EchoedBodyIsCutAndFreedOfControlCharacters) {
  std::string body = R"({"note":")";
  // 600 repeats of eight bytes make 4800, well over the echo limit. The control character is
  // written as a JSON escape, which keeps the body valid, so the error is about the transcript and
  // not about the JSON.
  for (int i = 0; i < 600; ++i) body += "ab\\u0007";
  body += R"("})";
  // Raw line breaks and a tab after the opening brace are legal JSON white space, yet they must
  // not reach the error text.
  body.insert(1, "\n\r\t");
  LocalServer server([&](const ReceivedRequest&) { return json_reply(200, "OK", body); });
  auto result = transcribe(base_request(server));
  ASSERT_FALSE(result.has_value());
  const std::string prefix = "The provider's answer carried no transcript: ";
  ASSERT_EQ(result.error().substr(0, prefix.size()), prefix);
  const std::string echoed = result.error().substr(prefix.size());
  // The cut is at 1024 bytes, with the ellipsis coming on top.
  EXPECT_LE(echoed.size(), 1024u + std::string("…").size());
  EXPECT_TRUE(echoed.ends_with("…"));
  // The unsigned type matters: the bytes of the ellipsis are above 0x7f and would be negative in a
  // signed char, failing the comparison.
  for (unsigned char ch : echoed) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << static_cast<int>(ch);
}

TEST(CloudTranscription, KeyRulesHoldBeforeAnythingIsSent) {
  LocalServer proxy([](const ReceivedRequest&) { return json_reply(200, "OK", R"({"text":"leaked"})"); });
  // The proxy stands in for the remote host, so a request sent there by mistake is counted instead
  // of vanishing in a failed name lookup.
  testing::ScopedEnv env({{"http_proxy", proxy.url()}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}});
  LocalServer server([](const ReceivedRequest&) { return json_reply(200, "OK", R"({"text":"ok"})"); });

  CloudRequest bad_key = base_request(server);
  // A line break inside the key would end the header and begin another one, so the key is refused
  // before a connection is made.
  bad_key.api_key = "sk-1\nInjected: yes";
  auto refused = transcribe(bad_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The API key has a character that cannot be sent.");

  CloudRequest remote = base_request(server);
  // Plain http to another machine would show the key to the network, so this combination is
  // refused. The local servers in the other tests also use plain http and do accept a key.
  remote.base_url = "http://transcribe.example.test/v1";
  remote.api_key = "sk-secret";
  auto plain = transcribe(remote);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("Could not reach the transcription API: ")) << plain.error();
  EXPECT_EQ(plain.error().find("sk-secret"), std::string::npos);

  // These counts are taken before the keyless request, which uses the proxy on purpose.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(proxy.request_count(), 0u);

  // Without a key the plain-http service is reachable (here through the proxy).
  remote.api_key.reset();
  auto keyless = transcribe(remote);
  ASSERT_TRUE(keyless.has_value()) << keyless.error();
  // The count rising to one also shows that the proxy was in use all along, which gives the
  // earlier zero its meaning.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(CloudTranscription, KeyNeverFollowsARedirect) {
  LocalServer elsewhere([](const ReceivedRequest&) { return json_reply(200, "OK", R"({"text":"stolen"})"); });
  LocalServer server([&](const ReceivedRequest&) {
    Reply r;
    // Status 307 asks the client to repeat the same POST, body included, at the new address, so a
    // client that followed it would deliver the audio there.
    r.status = 307;
    r.reason = "Temporary Redirect";
    r.headers = {{"Location", elsewhere.url("/v1/audio/transcriptions")}};
    return r;
  });
  CloudRequest r = base_request(server);
  r.api_key = "sk-secret";
  auto result = transcribe(r);
  ASSERT_FALSE(result.has_value());
  // The redirect is treated as the final answer, and its empty body is reported as not being JSON.
  EXPECT_TRUE(result.error().starts_with("307 Temporary Redirect: The provider answered with something that is not JSON"))
      << result.error();
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(CloudTranscription, TransportFailuresCannotReachTheService) {
  LocalServer slow([](const ReceivedRequest&) {
    Reply r = json_reply(200, "OK", R"({"text":"late"})");
    r.delay = 5s;
    return r;
  });
  Limits quick;
  // The reply waits 5 seconds and the limit is 300 ms. The bound of 3 seconds below leaves room
  // for a slow machine while still proving that the call did not wait for the reply.
  quick.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = transcribe(base_request(slow), quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().starts_with("Could not reach the transcription API: the time limit ran out")) << late.error();

  CloudRequest nowhere = base_request(slow);
  // A port with no listener refuses at once, so this reaches the connection error without relying
  // on a time limit.
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  auto refused = transcribe(nowhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Could not reach the transcription API: could not connect")) << refused.error();

  nowhere.base_url = "not an address";
  auto invalid = transcribe(nowhere);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("Could not reach the transcription API: ")) << invalid.error();
}

// An answer whose body failed says why, with the status in front on an error status.
TEST(CloudTranscription, AnswerWhoseBodyFailedSaysWhy) {
  struct Case {
    const char* what;
    Reply reply;
    std::string error_start;
  };
  // 2 MiB of text against the 64 KiB limit set in the loop.
  Reply too_large = json_reply(200, "OK", R"({"text":")" + std::string(2u << 20, 'w') + R"("})");
  Reply too_slow = json_reply(200, "OK", R"({"text":"sl)");
  // The server's own length header is turned off so that the false one can take its place: it
  // promises 100 bytes, fewer are sent, and the connection stays open for 5 seconds. The client
  // waits for the rest until its limit of 1 second runs out.
  too_slow.content_length = false;
  too_slow.headers.emplace_back("Content-Length", "100");
  too_slow.hold_open = 5s;
  // The same false length, but nothing holds the connection open, so the body ends early instead
  // of timing out.
  Reply cut_short = json_reply(500, "Internal Server Error", R"({"error":{"mess)");
  cut_short.content_length = false;
  cut_short.headers.emplace_back("Content-Length", "100");
  Reply bad_gzip = json_reply(200, "OK", "not gzip at all, not even close");
  // The header claims a compression that the body does not have, so decoding fails.
  bad_gzip.headers.emplace_back("Content-Encoding", "gzip");
  const std::vector<Case> cases = {
      {"too large", too_large, "The transcription answer could not be read: the answer's body failed"},
      {"too slow", too_slow, "The transcription answer could not be read: the time limit ran out"},
      {"cut short", cut_short,
       "500 Internal Server Error: The transcription answer could not be read: the answer's body failed"},
      {"bad gzip", bad_gzip, "The transcription answer could not be read: could not decode the answer's body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer server([&](const ReceivedRequest&) { return c.reply; });
    Limits limits;
    limits.max_response_bytes = 64u << 10;
    limits.total_timeout = 1s;
    auto result = transcribe(base_request(server), limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    // Even a failed body of 2 MiB must not swell the error text.
    EXPECT_LT(result.error().size(), 1200u);
  }
}

TEST(CloudTranscription, OurKeyEchoedByTheProviderIsRedacted) {
  // The key is replaced at every place it occurs, both in a message taken from the provider and in
  // an echoed body.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {R"({"error":{"message":"Incorrect API key provided: sk-live-123. Check sk-live-123 again."}})",
       "401 Unauthorized: Incorrect API key provided: [REDACTED]. Check [REDACTED] again."},
      {R"({"detail":"bad key sk-live-123"})",
       R"(401 Unauthorized: The provider's answer carried no transcript: {"detail":"bad key [REDACTED]"})"},
  };
  for (const auto& [body, error] : answers) {
    LocalServer server([&](const ReceivedRequest&) { return json_reply(401, "Unauthorized", body); });
    CloudRequest r = base_request(server);
    // The key is set with spaces around it but echoed without them, so redaction has to look for
    // the trimmed form that was sent.
    r.api_key = " sk-live-123 ";
    auto result = transcribe(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace
}  // namespace src_http_cloud_transcription_test
}  // namespace vorsaline::cloud_transcription
