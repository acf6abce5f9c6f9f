/*
 * Drives the resumable download against a scripted server and checks the result, the partial file
 * left on disk, the requests sent and the events. A large table covers how an answer is judged,
 * given the bytes already present, the expected size and the digest. Separate tests cover
 * timeouts, cancellation, the URL rule, the Content-Range parser and digest verification. The
 * partial file is the state that carries over from one attempt to the next, so most checks ask
 * whether it was kept, completed or deleted.
 */
#include "src/managers/model/resumable_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/ipc/event_sink.h"
#include "tests/src/managers/model/downloads/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_downloads_resumable_download_test {
namespace {
namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// A file that can't be opened reads as an empty string, so absence is checked with fs::exists
// instead.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the data is on disk before a
// download looks at it. Existing content is replaced.
void write_all(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::vector<std::string> names(const ipc::RecordingEventSink& sink) {
  std::vector<std::string> out;
  // Progress events are left out because their number isn't fixed; the rest can be compared as an
  // exact list.
  for (const auto& e : sink.events())
    if (e.name != "model-download-progress") out.push_back(e.name);
  return out;
}

// Exactly 1000 bytes, which the sizes in the tests rely on: a partial file of 400 leaves 600 to
// fetch.
const std::string kContent = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "0123456789";
  return s;
}();

TEST(ResumableDownloadTest, AnswersAreJudgedAgainstThePartialFileAndTheExpectedSize) {
  const std::string digest = testing::sha256_hex(kContent);
  struct Case {
    const char* name;
    std::optional<std::string> partial;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> sha256;
    std::function<HttpReply(const HttpRequest&)> handler;
    std::string error;                   // empty: completed
    std::optional<std::string> after;    // the partial file afterwards; none: deleted
    std::optional<std::string> range;    // the Range the request carried (none: no request header)
  };
  // `serve` honours the Range header, while `whole` ignores it and answers 200 with everything.
  auto serve = [](const HttpRequest& r) { return testing::file_reply(r, kContent); };
  auto whole = [](const HttpRequest&) { HttpReply r; r.body = kContent; return r; };
  // In "range ignored" the 400 bytes on disk must be replaced, as appending the full body would
  // give 1400. In "416 with a digest and no size" the partial is already complete, so the request
  // for byte 1000 gets a 416 and the digest decides. A partial of 1004 bytes against an expected
  // 1000 is dropped and fetched again without a Range.
  const Case cases[] = {
      {"fresh", std::nullopt, std::nullopt, std::nullopt, serve, "", kContent, std::nullopt},
      {"resumed", kContent.substr(0, 400), std::nullopt, digest, serve, "", kContent, "bytes=400-"},
      {"range ignored", kContent.substr(0, 400), std::nullopt, std::nullopt, whole, "", kContent, "bytes=400-"},
      {"range elsewhere", kContent.substr(0, 400), std::nullopt, std::nullopt,
       [](const HttpRequest&) {
         // The body starts at 0 although 400 was asked for. Appending it would repeat the first
         // 400 bytes, so the answer is refused and the partial file deleted.
         HttpReply r;
         r.status = 206;
         r.headers = {{"Content-Range", "bytes 0-599/1000"}};
         r.body = kContent.substr(0, 600);
         return r;
       },
       "server returned Content-Range starting at Some(0), expected 400", std::nullopt, "bytes=400-"},
      {"no content range", kContent.substr(0, 400), std::nullopt, std::nullopt,
       [](const HttpRequest&) {
         // The 600 bytes are the right ones, but without a Content-Range nothing confirms where
         // they start, so they are refused as well.
         HttpReply r;
         r.status = 206;
         r.body = kContent.substr(400);
         return r;
       },
       "server returned Content-Range starting at None, expected 400", std::nullopt, "bytes=400-"},
      {"416 with a digest and no size", kContent, std::nullopt, digest, serve, "", kContent, "bytes=1000-"},
      {"416 with a size", kContent.substr(0, 400), 1200, std::nullopt,
       [](const HttpRequest&) { HttpReply r; r.status = 416; return r; },
       "server object ends before the expected size (HTTP 416)", std::nullopt, "bytes=400-"},
      {"longer than expected", std::nullopt, 500, std::nullopt,
       [](const HttpRequest&) { HttpReply r; r.body = kContent; r.content_length = -1; return r; },
       "server sent more than the expected 500 bytes", std::nullopt, std::nullopt},
      {"advertised size differs", std::nullopt, 900, std::nullopt, whole, "server advertises 1000 bytes, expected 900",
       "", std::nullopt},
      {"partial longer than expected", kContent + "tail", 1000, digest, serve, "", kContent, std::nullopt},
      {"cut short", std::nullopt, 1000, std::nullopt,
       [](const HttpRequest&) { HttpReply r; r.body = kContent.substr(0, 600); r.content_length = -1; return r; },
       "download incomplete: expected 1000 bytes, got 600", std::nullopt, std::nullopt},
      {"wrong digest", std::nullopt, std::nullopt, std::string(64, '0'), serve,
       "Download verification failed for model m: file is corrupt. Please retry.", std::nullopt, std::nullopt},
      {"upper-case digest", std::nullopt, std::nullopt,
       [&] { std::string d = digest; for (auto& c : d) c = static_cast<char>(std::toupper(c)); return d; }(), serve,
       "Download verification failed for model m: file is corrupt. Please retry.", std::nullopt, std::nullopt},
      {"server error", kContent.substr(0, 400), std::nullopt, std::nullopt,
       [](const HttpRequest&) { HttpReply r; r.status = 500; r.body = "broken"; return r; },
       "server returned HTTP 500", kContent.substr(0, 400), "bytes=400-"},
  };
  // Each case gets its own folder and server, so neither partial files nor request counts carry
  // over.
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path partial = tmp.path() / "model.bin.partial";
    if (c.partial) write_all(partial, *c.partial);
    HttpServer server(c.handler);
    ipc::RecordingEventSink events;
    std::atomic<bool> cancel{false};
    // The later rows that set content_length to -1 announce no size, so the client has to count
    // bytes itself: 1000 received against 500 expected is too many, and 600 against 1000 is a cut
    // transfer.
    auto outcome = download_file_resumable("m", server.url("/model.bin"), partial, c.expected_size, c.sha256, &events,
                                           cancel);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(*outcome, DownloadOutcome::Completed) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
    // After an HTTP 500 the 400 bytes are kept unchanged and the text "broken" is not added to
    // them. A size mismatch in the announced length leaves an empty partial file.
    if (c.after) EXPECT_EQ(read_all(partial), *c.after) << c.name;
    else EXPECT_FALSE(fs::exists(partial)) << c.name;
    // One request exactly: the function reports a failure and leaves retrying to its caller.
    ASSERT_EQ(server.request_count(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].header("Range"), c.range) << c.name;
    // Both verification events are expected even where no digest was given, as in the "fresh" row.
    if (c.error.empty()) {
      EXPECT_EQ(names(events), (std::vector<std::string>{"model-verification-started", "model-verification-completed"}))
          << c.name;
    }
  }
}

TEST(ResumableDownloadTest, FullSizePartialIsVerifiedWithoutARequest) {
  testing::TempDir tmp;
  const fs::path partial = tmp.path() / "m.partial";
  write_all(partial, kContent);
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  ipc::RecordingEventSink events;
  std::atomic<bool> cancel{false};
  // The partial file already has the expected 1000 bytes, so only the digest check remains. A
  // request would have received an empty 200 from this server.
  auto outcome = download_file_resumable("m", server.url("/m"), partial, kContent.size(), testing::sha256_hex(kContent),
                                         &events, cancel);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ResumableDownloadTest, FailedVerificationSendsNoCompletion) {
  testing::TempDir tmp;
  HttpServer server([](const HttpRequest& r) { return testing::file_reply(r, kContent); });
  ipc::RecordingEventSink events;
  std::atomic<bool> cancel{false};
  auto outcome = download_file_resumable("m", server.url("/m"), tmp.path() / "m.partial", std::nullopt,
                                         std::string(64, 'f'), &events, cancel);
  ASSERT_FALSE(outcome);
  // The digest has the right length but doesn't match, so the started event has no completed event
  // after it.
  EXPECT_EQ(names(events), std::vector<std::string>{"model-verification-started"});
}

TEST(ResumableDownloadTest, UnknownSizeReportsTotalZero) {
  testing::TempDir tmp;
  HttpServer server([](const HttpRequest&) { HttpReply r; r.body = kContent; r.content_length = -1; return r; });
  ipc::RecordingEventSink events;
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(download_file_resumable("m", server.url("/m"), tmp.path() / "m.partial", std::nullopt, std::nullopt,
                                      &events, cancel));
  int progress = 0;
  for (const auto& e : events.events()) {
    if (e.name != "model-download-progress") continue;
    ++progress;
    // Neither an expected size nor a Content-Length is known here, so the total is reported as 0
    // and the percentage as 0.0.
    EXPECT_EQ(e.payload["total"], 0);
    EXPECT_EQ(e.payload["percentage"], 0.0);
  }
  EXPECT_GE(progress, 2);
}

TEST(ResumableDownloadTest, StallsSilenceAndCancellation) {
  // The limits of one second are well below the server's pauses of five, so the client gives up
  // first. The three blocks share one partial file and have to run in this order.
  TransferLimits limits;
  limits.response_timeout = std::chrono::milliseconds(1000);
  limits.stall_timeout = std::chrono::milliseconds(1000);
  testing::TempDir tmp;
  const fs::path partial = tmp.path() / "m.partial";
  ipc::RecordingEventSink events;
  std::atomic<bool> cancel{false};
  {
    HttpServer server([](const HttpRequest&) {
      HttpReply r;
      r.body = kContent;
      // Headers and 100 bytes arrive before the silence, so it is the stall limit that applies,
      // not the one for the response.
      r.stall_after = 100;
      r.stall_for = std::chrono::milliseconds(5000);
      return r;
    });
    auto outcome = download_file_resumable("m", server.url("/m"), partial, std::nullopt, std::nullopt, &events, cancel,
                                           limits);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "transfer stalled: no data for 1s");
    EXPECT_EQ(read_all(partial), kContent.substr(0, 100)) << "kept for a resume";
  }
  {
    HttpServer server([](const HttpRequest&) {
      HttpReply r;
      // Not even the headers are sent during the delay, so the response limit applies. Nothing is
      // added to the 100 bytes already on disk.
      r.delay = std::chrono::milliseconds(5000);
      return r;
    });
    auto outcome = download_file_resumable("m", server.url("/m"), partial, std::nullopt, std::nullopt, &events, cancel,
                                           limits);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "no response within 1s from " + server.url("/m"));
  }
  {
    HttpServer server([](const HttpRequest& r) {
      HttpReply reply = testing::file_reply(r, kContent);
      // The partial file holds 100 bytes, so the reply covers bytes 100 to 999 and pauses after 50
      // of them. Cancelling during the pause therefore leaves 100 + 50 = 150.
      reply.stall_after = 50;
      reply.stall_for = std::chrono::milliseconds(5000);
      return reply;
    });
    // The download blocks this thread, so the flag has to be raised from another one, after the
    // first bytes have had 300 ms to arrive.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    auto outcome = download_file_resumable("m", server.url("/m"), partial, std::nullopt, std::nullopt, &events, cancel);
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::Cancelled);
    EXPECT_EQ(read_all(partial), kContent.substr(0, 150));
  }
}

TEST(ResumableDownloadTest, PlainHttpOnlyToThisComputer) {
  EXPECT_TRUE(check_download_url("https://example.com/model.bin"));
  EXPECT_TRUE(check_download_url("http://127.0.0.2:8080/model.bin"));
  EXPECT_TRUE(check_download_url("http://localhost/model.bin"));
  auto refused = check_download_url("http://example.com/model.bin?token=x");
  ASSERT_FALSE(refused);
  // The message leaves out the query, so the token in the URL doesn't reach an error text or a
  // log.
  EXPECT_EQ(refused.error(), "refused to download from http://example.com/model.bin: models are fetched over https only");
  EXPECT_FALSE(check_download_url("ftp://example.com/model.bin"));
  testing::TempDir tmp;
  std::atomic<bool> cancel{false};
  // The refusal comes before the file is created, as the next check shows.
  EXPECT_FALSE(download_file_resumable("m", "http://example.com/m", tmp.path() / "p", std::nullopt, std::nullopt,
                                       nullptr, cancel));
  EXPECT_FALSE(fs::exists(tmp.path() / "p"));
}

TEST(ResumableDownloadTest, ContentRangeStart) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"bytes 400-999/1000", 400},  {"  bytes  +7 -9/10 ", 7}, {"bytes 0-0/1", 0},
      {"bytes */1000", std::nullopt}, {"bytes", std::nullopt},  {"bytes -5/9", std::nullopt},
      {"bytes +-5/9", std::nullopt},  {"items 1-2/3", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt}, {"bytes 18446744073709551615-", 18446744073709551615ull},
  };
  for (const auto& [value, start] : cases) EXPECT_EQ(parse_content_range_start(value), start) << value;
}

TEST(VerificationTest, DigestRules) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "f";
  EXPECT_TRUE(verify_file_sha256("m", std::nullopt, tmp.path() / "missing")) << "no digest: the file is not read";
  write_all(file, "abc");
  // The known SHA-256 of "abc", in lower case; the table above shows that upper-case digits don't
  // match.
  EXPECT_TRUE(verify_file_sha256("m", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", file));
  auto missing = verify_file_sha256("m", std::string(64, '0'), tmp.path() / "missing");
  ASSERT_FALSE(missing);
  // A file that can't be read gets its own message with the system's reason, distinct from the one
  // for a corrupt file.
  EXPECT_EQ(missing.error(), "Failed to verify download for model m: No such file or directory. Please retry.");
  EXPECT_FALSE(verify_file_sha256("m", std::string(64, '0'), file));
  // The failed check itself deletes the file, so a later attempt can't resume from corrupt data.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(make_download_progress("m", 5, 0).percentage, 0.0);
  // 5 of 20 bytes is 5 / 20 * 100 = 25; the line before it covers a total of zero, which can't be
  // divided by.
  EXPECT_EQ(make_download_progress("m", 5, 20).percentage, 25.0);
  // Compared as text to fix the order of the keys and the percentage written as 25.0 rather than
  // 25.
  EXPECT_EQ(to_json(make_download_progress("m", 5, 20)).dump(), R"({"model_id":"m","downloaded":5,"total":20,"percentage":25.0})");
}

}  // namespace
}  // namespace src_managers_model_downloads_resumable_download_test
}  // namespace vorsaline::models
