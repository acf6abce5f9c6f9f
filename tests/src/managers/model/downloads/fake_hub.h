#pragma once
// A model hub on loopback for the download tests: the hub itself on 127.0.0.1 answers resolve
// addresses with the commit and etag headers and redirects large files to a file host on
// 127.0.0.2, which answers range requests. Knobs make either misbehave.
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/ipc/event_sink.h"
#include "tests/src/managers/model/downloads/hub_server.h"

namespace vorsaline::testing {

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline const std::string kCommitA = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kCommitB = "89abcdef0123456789abcdef0123456789abcdef";

struct HubFile {
  std::string commit = kCommitA;
  std::string content;
  bool lfs = true;                    // served through a redirect to the file host
  std::optional<std::string> served;  // what the file host sends instead of content
};

// Sets an environment variable for the scope and puts back the old value.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FakeHub {
 public:
  FakeHub()
      : hub_([this](const HttpRequest& r) { return resolve(r); }, "127.0.0.1"),
        files_([this](const HttpRequest& r) { return serve_blob(r); }, "127.0.0.2") {}

  // repo/revision/file as the resolve address names them (revision unencoded).
  void add(const std::string& repo, const std::string& revision, const std::string& file, HubFile f) {
    std::lock_guard lock(mutex_);
    files_by_path_[repo + "|" + revision + "|" + file] = std::move(f);
  }
  std::string endpoint() const { return hub_.base(); }
  HttpServer& hub() { return hub_; }
  HttpServer& files() { return files_; }
  std::string etag_of(const HubFile& f) const { return f.lfs ? sha256_hex(f.content) : sha256_hex(f.content).substr(0, 40); }

  std::atomic<int> fail_resolves{0};  // the next N resolve requests answer 500
  std::atomic<int> stall_ranges{0};   // the next N file-host requests stall after 10 bytes
  std::string stall_only;             // when set, only a request for this Range stalls
  std::chrono::milliseconds stall_for{3000};
  std::function<void(HttpReply&)> tamper;  // changes the hub's metadata answer
  std::function<void(const HttpRequest&, HttpReply&)> tamper_file;  // changes the file host's answer

 private:
  static std::string decode(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  HttpReply resolve(const HttpRequest& r) {
    HttpReply reply;
    if (fail_resolves.load() > 0) {
      --fail_resolves;
      reply.status = 500;
      return reply;
    }
    auto at = r.target.find("/resolve/");
    if (at == std::string::npos) {
      reply.status = 404;
      return reply;
    }
    std::string repo = r.target.substr(1, at - 1);
    std::string rest = r.target.substr(at + 9);
    auto slash = rest.find('/');
    std::string revision = decode(rest.substr(0, slash));
    std::string file = rest.substr(slash + 1);
    HubFile f;
    {
      std::lock_guard lock(mutex_);
      auto it = files_by_path_.find(repo + "|" + revision + "|" + file);
      if (it == files_by_path_.end()) {
        reply.status = 404;
        return reply;
      }
      f = it->second;
    }
    const std::string etag = etag_of(f);
    if (f.lfs) {
      {
        std::lock_guard lock(mutex_);
        blobs_[etag] = f.served.value_or(f.content);
      }
      reply.status = 302;
      reply.headers = {{"Location", files_.url("/blobs/" + etag + "?signature=s3cr3t")},
                       {"x-repo-commit", f.commit},
                       {"x-linked-etag", "\"" + etag + "\""},
                       {"x-linked-size", std::to_string(f.content.size())},
                       {"ETag", "\"0000\""}};
    } else {
      reply = file_reply(r, f.served.value_or(f.content));
      reply.headers.push_back({"x-repo-commit", f.commit});
      reply.headers.push_back({"ETag", "\"" + etag + "\""});
    }
    if (tamper) tamper(reply);
    return reply;
  }

  HttpReply serve_blob(const HttpRequest& r) {
    std::string target = r.target.substr(0, r.target.find('?'));
    std::string content;
    {
      std::lock_guard lock(mutex_);
      auto it = blobs_.find(target.substr(std::string("/blobs/").size()));
      if (!target.starts_with("/blobs/") || it == blobs_.end()) {
        HttpReply missing;
        missing.status = 404;
        return missing;
      }
      content = it->second;
    }
    HttpReply reply = file_reply(r, content);
    const auto range = r.header("Range");
    if (stall_ranges.load() > 0 && range != "bytes=0-0" && (stall_only.empty() || range == stall_only)) {
      --stall_ranges;
      reply.stall_after = std::min<std::size_t>(10, reply.body.size());
      reply.stall_for = stall_for;
    }
    if (tamper_file) tamper_file(r, reply);
    return reply;
  }

  std::mutex mutex_;
  std::map<std::string, HubFile> files_by_path_;
  std::map<std::string, std::string> blobs_;
  HttpServer hub_;
  HttpServer files_;
};

// A file's whole content, empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names of the events a download emitted, its progress events left out.
inline std::vector<std::string> names(const ipc::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events())
    if (e.name != "model-download-progress") out.push_back(e.name);
  return out;
}

}  // namespace vorsaline::testing
