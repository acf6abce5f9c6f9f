/*
 * Plays one request and one reply per connection. An acceptor thread hands each connection to its
 * own thread, which reads the request head, records it, calls the handler and writes the reply
 * with the delays it asks for. One mutex guards the stop flag and the record, and a condition
 * variable cuts waits short when the server is destroyed. Handlers run in parallel and outside
 * that mutex, so state they share with a test must not change while a request is running. The free
 * functions build the replies of a plain file server, which handlers can return or alter.
 */
#pragma once
// A real HTTP/1.1 server on a loopback address of the test's choice (127.0.0.1, 127.0.0.2, ...),
// one thread per connection so parallel range requests run in parallel. Answers come from the
// test's handler and can stall part-way through the body or announce another length than they
// send. Every request is recorded. Used to play the model hub, its file host and plain servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorsaline::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string host_address;  // the address of the server that took it
  std::vector<std::pair<std::string, std::string>> headers;

  // Names match in any letter case, and the first match wins when a header is repeated. None means
  // the header was absent, which differs from an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length as announced; none: the body's real length. -1: no Content-Length, the body
  // ends when the connection closes.
  std::optional<long long> content_length;
  // After this many body bytes the server goes quiet for stall_for (or until it stops).
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  std::chrono::milliseconds delay{0};  // before anything is sent
  // Before a stall, the body goes out in pieces of this many bytes, pace_every apart.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace_every{0};
};

inline std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// "bytes=A-B" or "bytes=A-" → (A, B or none).
inline std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  auto dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  // For "bytes=400-" the dash is at 9, so the three characters from 6 give 400 and the end stays
  // none; "bytes=0-99" gives (0, 99).
  std::size_t first = std::stoull(value.substr(6, dash - 6));
  std::optional<std::size_t> last;
  if (dash + 1 < value.size()) last = std::stoull(value.substr(dash + 1));
  return std::make_pair(first, last);
}

// Serves `content` as a static file honouring Range (206 with Content-Range, 416 past the end).
inline HttpReply file_reply(const HttpRequest& request, const std::string& content) {
  HttpReply reply;
  auto range = request.header("Range");
  if (!range) {
    reply.body = content;
    return reply;
  }
  auto r = parse_range(*range);
  // An unreadable range gets the same 416 as a start at or past the end. A range on empty content
  // ends here too, so size() - 1 below can't wrap.
  if (!r || r->first >= content.size()) {
    reply.status = 416;
    reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
    return reply;
  }
  // Both ends are inclusive, and the end is cut to the last byte: "bytes=400-" on 1000 bytes gives
  // last = 999 and a body of 999 - 400 + 1 = 600 bytes.
  std::size_t last = std::min(r->second.value_or(content.size() - 1), content.size() - 1);
  reply.status = 206;
  reply.body = content.substr(r->first, last - r->first + 1);
  reply.headers.push_back({"Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(content.size())});
  return reply;
}

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler, std::string address = "127.0.0.1")
      : handler_(std::move(handler)), address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one, which getsockname reads back after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }

  ~HttpServer() {
    {
      // Set under the mutex so that a thread between checking stop_ and going to sleep can't miss
      // the notification.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The acceptor is the only thread that adds to connections_, so once it is joined the list can
    // be walked without the lock.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  void run() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      // A blocking accept would keep the destructor waiting for a client that may not come;
      // polling for 20 ms at a time brings the loop back to the stop_ check.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, conn] {
        serve(conn);
        ::close(conn);
      });
    }
  }

  // Returns true after the full wait, or false as soon as the server is stopping; callers then
  // drop the connection.
  bool sleep_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stop_; });
  }

  bool send_all(int conn, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up, as a cancelled download does, into an error return instead of a signal that would end
      // the test process.
      ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int conn) {
    // Five seconds without data end the read, so an idle connection can't hold up the destructor's
    // join for good.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buffer;
    char chunk[8192];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    req.host_address = address_;
    // The closing blank line is left out, so the last header runs to the end of the view. The
    // buffer must not change from here on, since the views point into it.
    std::string_view head(buffer.data(), buffer.find("\r\n\r\n"));
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos && line_end < head.size()) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    {
      // Recorded before the handler runs, so a client that has its answer is already included in
      // request_count().
      std::lock_guard lock(mutex_);
      received_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.delay.count() > 0 && !sleep_unless_stopped(reply.delay)) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    long long length = reply.content_length.value_or(static_cast<long long>(reply.body.size()));
    if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(conn, out)) return;
    std::string_view body = reply.body;
    if (reply.stall_after && *reply.stall_after <= body.size()) {
      std::string_view before = body.substr(0, *reply.stall_after);
      // The comparison is strict, so the last piece is left for the send below: 100 bytes in
      // pieces of 30 go out as 30, 30, 30 and then 10.
      while (reply.pace_bytes > 0 && before.size() > reply.pace_bytes) {
        if (!send_all(conn, before.substr(0, reply.pace_bytes)) || !sleep_unless_stopped(reply.pace_every)) return;
        before.remove_prefix(reply.pace_bytes);
      }
      if (!send_all(conn, before)) return;
      if (!sleep_unless_stopped(reply.stall_for)) return;
      body.remove_prefix(*reply.stall_after);
    }
    send_all(conn, body);
    ::shutdown(conn, SHUT_WR);
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<HttpRequest> received_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vorsaline::testing
