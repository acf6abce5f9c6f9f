/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or an Error.
 * Client::send checks the address and the headers before any network traffic, then perform drives
 * the transfer while the callbacks on_header, on_write and on_progress fill one Transfer on send's
 * stack. A failure before an answer's status is in comes back as the Error; a failure of the body
 * after it is put in the Response, beside the part that did arrive. Url wraps libcurl's own
 * parser, so the checks and the connection read an address the same way.
 */
#include "src/base/text.h"
#include "src/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace vorsaline::http {
namespace {

void global_init() {
  // Several threads may send or parse at once, and the flag lets exactly one of them initialise
  // libcurl while the others wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How often a waiting transfer wakes to call its progress callback, where cancels are seen.
constexpr int kTickMs = 25;

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so the result does not depend on the process locale; header names are
  // ASCII anyway.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A header name is an HTTP token: visible ASCII without separators.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    // The lower bound also keeps NUL away from strchr, which would find it as the end of the
    // separator list. "X-Key" passes, "X Key" and "X:Key" do not.
    return c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
  });
}

Error make_error(unsigned kinds, std::optional<std::string> url, std::string message,
                 std::vector<std::string> causes = {}) {
  return Error{kinds, std::move(url), std::move(message), std::move(causes)};
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/?";
  }
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  std::optional<std::uint64_t> cap;
  std::uint64_t received = 0;
  std::string body;
  std::vector<Header> headers;
  std::optional<std::string> sink_error;  // the cap or the caller's on_body refused a piece
  curl_off_t last_progress = -1;
  CURL* easy = nullptr;
  bool head_seen = false;
};

// Takes one piece of the body. Any return value other than the piece's size makes libcurl stop
// with CURLE_WRITE_ERROR, so each refusal stores its reason in sink_error first and transfer_error
// reports that reason instead of libcurl's general text.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The piece that would cross the cap is refused whole. With a cap of 100 and 90 bytes received,
  // a piece of 20 makes 110 and ends the transfer, and the body stays at 90 bytes.
  if (t->cap && t->received + n > *t->cap) {
    t->sink_error = fmt::format("the answer is larger than {} bytes", *t->cap);
    return 0;
  }
  if (!t->head_seen) {
    // The header block is complete once body data comes in, so on_head can judge the status and
    // headers before on_body sees a single byte. The flag is set first, so the call is made once
    // per transfer.
    t->head_seen = true;
    if (t->request->on_head) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (auto s = t->request->on_head(status, t->headers); !s) {
        t->sink_error = s.error();
        return 0;
      }
    }
  }
  t->received += n;
  // With on_body set the pieces go to the caller alone and Response::body stays empty.
  if (t->request->on_body) {
    if (auto s = t->request->on_body(std::string_view(data, n)); !s) {
      t->sink_error = s.error();
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

// Takes one header line at a time, as libcurl delivers them. It has to return the full size even
// for lines it ignores, since a shorter count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (after a redirect or a 100 Continue)
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  // The blank line that closes the header block has no colon and ends here.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->headers.push_back({std::string(line.substr(0, colon)), std::string(value), false});
  return n;
}

// Called by libcurl while data moves and on the idle wake-ups of perform. on_tick runs before the
// cancel flag is read, so a cancel that the tick itself sets takes effect in the same call.
// Returning 1 ends the transfer with CURLE_ABORTED_BY_CALLBACK, which transfer_error reports as
// cancelled.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->on_tick) t->request->on_tick();
  if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) return 1;
  // Idle wake-ups repeat the same count and are not reported. As last_progress starts at -1, the
  // first call is reported even at 0 bytes: counts of 0, 0, 4096 give two reports, 0 and 4096.
  if (t->request->on_progress && dlnow != t->last_progress) {
    t->last_progress = dlnow;
    Progress p;
    p.received = static_cast<std::uint64_t>(dlnow);
    // libcurl passes 0 when the length is not known, and `expected` then stays unset.
    if (dltotal > 0) p.expected = static_cast<std::uint64_t>(dltotal);
    t->request->on_progress(p);
  }
  return 0;
}

// The transfer to its end. curl_easy_perform would call the progress callback only about once a
// second while nothing arrives, so a cancel would wait that long; this loop wakes every kTickMs.
CURLcode perform(CURL* easy) {
  // The multi handle lives for this one transfer, and with it the connection pool, so connections
  // are not carried over from one send to the next.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running) {
    // curl_multi_perform reports only trouble with the multi handle itself. Once nothing is
    // running the poll is skipped, so a finished transfer does not wait for one more tick.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
        (running && curl_multi_poll(multi.get(), nullptr, 0, kTickMs, nullptr) != CURLM_OK)) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  int left = 0;
  // The transfer's own result comes in this message. It must be read before the easy handle is
  // removed, because removal discards it.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Codes that, once an answer's status line is in, mean its body failed rather than the exchange.
bool is_body_phase(CURLcode code) {
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Maps a libcurl code to the kinds that callers test and to a message, with the underlying reasons
// as causes. `body_phase` tells whether the answer's status had already arrived: the same time-out
// then counts against the body and not against the request.
Error transfer_error(CURLcode code, CURL* easy, const Transfer& t, const char* detail, bool body_phase,
                     std::optional<std::string> url) {
  std::vector<std::string> causes;
  unsigned kinds = 0;
  std::string message;
  if (t.sink_error) {
    causes.push_back(*t.sink_error);
  } else {
    causes.push_back(curl_easy_strerror(code));
    // `detail` is libcurl's error buffer, empty when it had nothing to add; a text equal to the
    // general one is not listed twice.
    if (detail[0] != '\0' && causes.front() != detail) causes.emplace_back(detail);
  }
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kinds = Error::builder;
      message = "could not build the request";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      kinds = Error::connect | Error::request;
      message = "could not connect";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kinds = Error::timeout | (body_phase ? Error::body : Error::request);
      // A connect time of 0 means that no connection was made. Such a time-out carries timeout,
      // request and connect together, while one that strikes after connecting lacks the connect
      // kind.
      if (connect_time == 0 && !body_phase) kinds |= Error::connect;
      message = "the time limit ran out";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kinds = Error::redirect | Error::request;
      message = "could not follow the redirect";
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      kinds = Error::cancelled | Error::request;
      message = "cancelled";
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      kinds = Error::decode;
      message = "could not decode the answer's body";
      break;
    default:
      if (body_phase) {
        kinds = Error::body;
        message = "the answer's body failed";
      } else {
        kinds = Error::request;
        message = "the exchange failed";
      }
  }
  // Any failure of the exchange after at least one followed redirect is marked, whatever its code,
  // since the address that failed is then no longer the one requested.
  if (redirects > 0 && !body_phase) kinds |= Error::redirect;
  return make_error(kinds, std::move(url), std::move(message), std::move(causes));
}

// IPv6 text (in brackets, perhaps with a zone) that is ::1 or an IPv4-mapped 127.x address.
bool is_loopback_v6(std::string_view host) {
  // The length is tested first because front() and back() need a non-empty text. "[::1]" has 5
  // characters, and the 3 between the brackets are parsed.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string inner(host.substr(1, host.size() - 2));
  if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);
  in6_addr a6{};
  if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  // An IPv4-mapped address keeps its four IPv4 bytes in bytes 12 to 15, so byte 12 is the first
  // number of the dotted form.
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

}  // namespace

// Joins the parts into one line: the message, the address in parentheses if there is one, then
// each cause after a colon, in order.
std::string Error::text() const {
  std::string out = message;
  if (url) out += fmt::format(" ({})", *url);
  for (const auto& cause : causes) out += fmt::format(": {}", cause);
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The first match wins when a header is repeated. The view points into this Response and must
  // not outlive it.
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// ---- Url ----

std::optional<Url> Url::parse(std::string_view text) {
  global_init();
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  const std::string copy(text);
  // A NUL inside the text would cut it short at c_str(), and the address parsed would not be the
  // one given, so such text is refused. No scheme is guessed either: a relative address fails
  // here.
  if (copy.find('\0') != std::string::npos || curl_url_set(h, CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::nullopt;
  }
  return Url(h);
}

Url::~Url() {
  if (handle_ != nullptr) curl_url_cleanup(static_cast<CURLU*>(handle_));
}

// The source is left with a null handle, which its destructor skips, so each libcurl handle has
// one owner.
Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_url_cleanup(static_cast<CURLU*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

namespace {
std::string url_part(void* handle, CURLUPart part) {
  char* out = nullptr;
  // A part that is absent and a failed call both give an empty text. What libcurl hands out is the
  // caller's to release, hence the copy and curl_free.
  if (curl_url_get(static_cast<CURLU*>(handle), part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string text(out);
  curl_free(out);
  return text;
}
}  // namespace

// Scheme and host are case-insensitive in a URL; lower case lets send and is_loopback compare them
// with plain literals.
std::string Url::scheme() const { return ascii_lower(url_part(handle_, CURLUPART_SCHEME)); }
std::string Url::host() const { return ascii_lower(url_part(handle_, CURLUPART_HOST)); }

std::string Url::redacted() const {
  // The parts are cleared on a copy, because send still connects with the full address in handle_.
  // Scheme, host, port and path remain, which is the form used in errors and in effective_url.
  CURLU* copy = curl_url_dup(static_cast<CURLU*>(handle_));
  if (copy == nullptr) return {};
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(copy, part, nullptr, 0);
  std::string text = url_part(copy, CURLUPART_URL);
  curl_url_cleanup(copy);
  return text;
}

bool Url::is_loopback() const {
  const std::string h = host();
  // Names are judged by their text with no DNS lookup: apart from "localhost", a name that
  // resolves to this computer does not count as loopback.
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return is_loopback_v6(h);
}

std::string Url::origin() const {
  char* port = nullptr;
  std::string text = scheme() + "://" + host();
  // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none, so an https address
  // with port 443 written out and one without it give equal origins.
  if (curl_url_get(static_cast<CURLU*>(handle_), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      port != nullptr) {
    text += ":";
    text += port;
    curl_free(port);
  }
  return text;
}

std::optional<std::string> Url::resolve(std::string_view reference) const {
  const std::string copy(reference);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  CURLU* joined = curl_url_dup(static_cast<CURLU*>(handle_));
  if (joined == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Setting a relative reference on a handle that already holds an address makes libcurl resolve
  // it against that address; an absolute one replaces it. The work is done on a duplicate, so this
  // Url is unchanged. Unlike redacted(), the result keeps its query.
  if (curl_url_set(joined, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    std::string text = url_part(joined, CURLUPART_URL);
    std::string s = ascii_lower(url_part(joined, CURLUPART_SCHEME));
    // A reference can lead to another scheme; anything but http and https gives nothing.
    if (!text.empty() && (s == "http" || s == "https")) out = std::move(text);
  }
  curl_url_cleanup(joined);
  return out;
}

// ---- Client ----

std::expected<Client, Error> Client::create(ClientOptions options) {
  // Default headers are checked here so that a bad one shows up when the client is made and not at
  // its first request. The error gives the header's name but never its value, which may be a key.
  for (const auto& h : options.default_headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
      return std::unexpected(make_error(Error::builder, std::nullopt,
                                        fmt::format("the header {} cannot be sent", h.name),
                                        {"a header cannot hold control characters other than tab"}));
  }
  return Client(std::move(options));
}

std::expected<Response, Error> Client::send(const Request& request) const {
  global_init();
  auto url = Url::parse(request.url);
  if (!url) return std::unexpected(make_error(Error::builder, std::nullopt, "could not build the request",
                                              {"the address is not a valid absolute URL"}));
  const std::string redacted = url->redacted();
  const std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https")
    return std::unexpected(make_error(Error::builder, redacted, "could not build the request",
                                      {"only http and https addresses are allowed"}));

  // Only pointers are gathered, into options_ and the request, both of which outlast this call.
  // Defaults come first, and a name present in both is not merged.
  std::vector<const Header*> headers;
  for (const auto& h : options_.default_headers) headers.push_back(&h);
  for (const auto& h : request.headers) headers.push_back(&h);
  bool sensitive = false;
  for (const Header* h : headers) {
    if (!is_valid_header_name(h->name) || !is_valid_header_value(h->value))
      return std::unexpected(make_error(Error::builder, redacted, fmt::format("the header {} cannot be sent", h->name),
                                        {"a header cannot hold control characters other than tab"}));
    // One sensitive header, from the defaults or the request, marks the whole request; this
    // decides below whether plain http is refused and whether redirects are followed.
    sensitive = sensitive || h->sensitive;
  }
  const bool loopback = url->is_loopback();
  if (sensitive && scheme == "http" && !loopback)
    return std::unexpected(make_error(Error::builder, redacted, "refused to send the request",
                                      {"an API key is sent only over https, or over plain http to this computer"}));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(make_error(Error::builder, redacted, "could not build the request",
                                               {"libcurl could not start a transfer"}));
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // On success curl_slist_append returns the head of the list, usually the pointer already held.
    // Without the release, reset would free the list it is about to keep. On failure the old list
    // is untouched and still owned.
    list.release();
    list.reset(next);
    return true;
  };
  bool headers_ok = true;
  for (const Header* h : headers) headers_ok = headers_ok && append(h->name + ": " + h->value);
  // No "Expect: 100-continue" round trip before large uploads.
  headers_ok = headers_ok && append("Expect:");
  if (!headers_ok) return std::unexpected(make_error(Error::builder, redacted, "could not build the request",
                                                     {"out of memory"}));

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // A form takes precedence: when it has parts, request.body is not sent.
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(e));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      // The size is passed explicitly, so part data may contain NUL bytes. libcurl makes its own
      // copy, and the file name below is only a label: no file is opened.
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
  }

  Transfer t;
  t.request = &request;
  t.easy = e;
  t.cap = options_.max_response_bytes;
  char detail[CURL_ERROR_SIZE] = {0};

  // Connect to exactly the address that the checks above looked at.
  curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(url->handle_));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above saw only the first address; this holds each redirect target to the same
  // two schemes.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Without a total time-out only connecting is limited, and a slow body may take as long as it
  // likes.
  if (options_.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // A secret never follows a redirect: the answer's 3xx is handed back instead.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, sensitive || !request.follow_redirects ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  // Traffic to this computer never goes through a proxy from the environment.
  if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  if (mime) {
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // The size must be given, as libcurl would otherwise measure the body up to its first NUL. The
    // bytes are not copied, so request.body has to stay unchanged until perform returns. Setting
    // the fields implies POST, and other methods replace just the verb.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Lets libcurl give up as soon as the announced length exceeds the cap. An answer that announces
  // no length is still held to it by on_write.
  if (t.cap) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*t.cap));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line on_progress would never run, and neither
  // on_tick nor a cancel would work.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = perform(e);

  Response response;
  // Stays 0 when no answer's status line came in, which is what body_phase tests below.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  response.http_version = version_text(version);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) {
    // After redirects this is the last address reached, chosen by the server, so it is parsed and
    // stripped like the first one.
    auto answered = Url::parse(effective);
    response.effective_url = answered ? answered->redacted() : redacted;
  } else {
    response.effective_url = redacted;
  }
  // When libcurl itself stops at the size limit on_write has left no reason, so the same message
  // is set here and callers see one text for both ways of hitting the cap.
  if (code == CURLE_FILESIZE_EXCEEDED && !t.sink_error && t.cap)
    t.sink_error = fmt::format("the answer is larger than {} bytes", *t.cap);

  // Splits the two kinds of failure. If the time limit strikes after a 200 has arrived, the caller
  // gets a Response with body_error set; if it strikes with the status still 0, the caller gets
  // the Error alone.
  const bool body_phase = code != CURLE_OK && response.status > 0 && is_body_phase(code);
  if (code != CURLE_OK && !body_phase)
    return std::unexpected(transfer_error(code, e, t, detail, false, response.effective_url));
  if (body_phase) response.body_error = transfer_error(code, e, t, detail, true, response.effective_url);
  // After a body failure this is the part received up to then, so callers must look at body_error
  // before they take it as complete.
  response.body = std::move(t.body);
  response.headers = std::move(t.headers);
  return response;
}

// ---- helpers ----

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // CR and LF are among the refused bytes, so a value cannot start a header line of its own. The
    // unsigned copy matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A code outside the table keeps its number: 404 gives "404 Not Found", while 299 gets the
  // unknown text.
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

// Makes a short, printable UTF-8 text out of bytes that may be anything, one character per round:
// find its length from the first byte, check the rest, drop control characters, then append it if
// it fits.
std::string excerpt(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // The bounds test comes first, so the loop never reads past the end when the text stops in the
    // middle of a character.
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    std::string_view piece = valid ? text.substr(i, len) : replacement;
    // After a bad byte only that byte is skipped, so the next character is not lost: 0xC3 followed
    // by "(" gives the replacement character and then "(".
    i += valid ? len : 1;
    // Covers ASCII controls, line breaks and tabs included, DEL, and U+0080 to U+009F, which are
    // 0xC2 followed by 0x80 to 0x9F. They vanish without using up any of max_bytes.
    const bool control = (len == 1 && (c < 0x20 || c == 0x7F)) ||
                         (valid && len == 2 && c == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0);
    if (control) continue;
    // Characters are never split. The ellipsis comes on top of the limit: "abcdef" with max_bytes
    // 5 gives "abcde" and the ellipsis, 8 bytes in all.
    if (out.size() + piece.size() > max_bytes) {
      out += "…";
      break;
    }
    out += piece;
  }
  return out;
}

}  // namespace vorsaline::http
