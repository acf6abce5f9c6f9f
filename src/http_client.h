#pragma once
// The program's one HTTP layer, on libcurl: TLS against the system CA store, proxies from the
// environment (http_proxy, https_proxy, no_proxy), connect and total time limits, a cap on the
// (decompressed) response size, multipart forms and compressed answers.
//
// Requests that carry a secret (a header marked sensitive) are never redirected and never go over
// plain http except to this computer's loopback addresses. Headers are never traced or logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::http {

struct Header {
  std::string name;
  std::string value;
  // A secret (an API key): the request is then held to the rules above.
  bool sensitive = false;
};

// One part of a multipart/form-data body; parts go out in the order given.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;  // from Content-Length, when the server sent one
};

// Why a request failed. A request may fail for several reasons at once (a time limit while
// connecting is both connect and timeout); the flags say which.
struct Error {
  enum Kind : unsigned {
    builder = 1u << 0,   // the request could not be formed or was refused before any traffic
    connect = 1u << 1,   // no connection (name resolution, refused, TLS handshake)
    request = 1u << 2,   // sending or receiving the exchange failed
    redirect = 1u << 3,  // following a redirect failed
    timeout = 1u << 4,   // a time limit ran out
    body = 1u << 5,      // the body failed (cut off, over the size cap, the stream sink refused it)
    decode = 1u << 6,    // the body could not be decoded (content encoding, or the caller's JSON)
    cancelled = 1u << 7, // the caller's cancel flag was raised
  };
  unsigned kinds = 0;
  // The address the error concerns, already without user name, password, query and fragment.
  std::optional<std::string> url;
  std::string message;
  // Underlying causes, outermost first (libcurl's text for the code, then its detail).
  std::vector<std::string> causes;

  bool is(Kind kind) const { return (kinds & kind) != 0; }
  // One line: the message, the address and the causes.
  std::string text() const;
};

struct Response {
  long status = 0;
  std::string http_version;   // "HTTP/1.1", "HTTP/2", ...
  std::string effective_url;  // the address that answered, redacted
  std::vector<Header> headers;  // of the final answer, in arrival order
  std::string body;           // empty when the request streamed its body to on_body
  // Set when the status and headers arrived but the body did not (cut off, over the cap, time
  // limit): the body above is then incomplete.
  std::optional<Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Raw body (POST and others); ignored when form is not empty.
  std::optional<std::string> body;
  std::vector<FormPart> form;
  // Streaming: when set, each piece of the (decompressed) body goes here instead of into
  // Response::body; an error ends the transfer with that message as a body error.
  std::function<Status(std::string_view)> on_body;
  // Called once with the final answer's status and headers, before its first body piece; an error
  // ends the transfer as a body error. An answer without a body never calls it.
  std::function<Status(long status, const std::vector<Header>& headers)> on_head;
  std::function<void(const Progress&)> on_progress;
  // Called at least every 25 ms while the transfer runs, also while nothing arrives (a place
  // for the caller's own time limits, which then raise cancel).
  std::function<void()> on_tick;
  // Raised by another thread to stop the transfer; checked at least every 25 ms.
  const std::atomic<bool>* cancel = nullptr;
  // false: no redirect is followed; the 3xx answer is handed back.
  bool follow_redirects = true;
};

struct ClientOptions {
  std::vector<Header> default_headers;  // go with every request, before the request's own
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit on the whole exchange
  // Cap on the decompressed body kept in Response::body or handed to on_body.
  std::optional<std::uint64_t> max_response_bytes;
  // Redirects are followed (up to this many) only by requests that carry no sensitive header.
  int max_redirects = 10;
};

// A set of options and default headers; every send is one independent transfer.
class Client {
 public:
  // Fails when a default header cannot be sent (a control character in its name or value).
  static std::expected<Client, Error> create(ClientOptions options);

  // The error is set when no answer arrived; an answer with any status is a Response.
  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// An absolute http or https address parsed the way libcurl parses it.
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  ~Url();
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  std::string scheme() const;  // lower case
  std::string host() const;    // lower case; IPv6 addresses in brackets
  // The address without user name, password, query and fragment.
  std::string redacted() const;
  // localhost, 127.0.0.0/8 or ::1 (also as an IPv4-mapped address).
  bool is_loopback() const;
  // "scheme://host:port", the port written out even when it is the scheme's default.
  std::string origin() const;
  // A reference (absolute, or relative like a Location header) resolved against this address:
  // the whole text, query included. None when it does not form an http or https address.
  std::optional<std::string> resolve(std::string_view reference) const;

 private:
  friend class Client;
  explicit Url(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // CURLU*
};

// Whether a header value can be sent: no byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// "401 Unauthorized"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(long status);

// Outside text fit for an error message or a log line: control characters removed and cut to
// max_bytes (at a character boundary, marked with "…").
std::string excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace vorsaline::http
