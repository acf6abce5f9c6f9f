/*
 * Walks the key/value header at the start of a GGUF file and turns the few wanted entries into a
 * GgufMetadata, even when the header is longer than the first read. read_gguf_metadata loads a
 * prefix through read_start and gives it to walk, which moves a Walker over the bytes. The walk
 * has three outcomes: Done goes to build, NeedMore makes the loop read a longer prefix, and
 * Invalid gives no answer. Nothing is carried over between rounds, so every walk starts again at
 * byte 0.
 */
#include "src/managers/model/gguf_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <variant>

#include "src/base/text.h"

namespace vorsaline::models {
namespace {

constexpr std::size_t kFirstRead = 65536;
constexpr std::size_t kMaxHeader = 16u << 20;
constexpr std::uint64_t kMaxPairs = 1000000;
// Larger than kMaxHeader, so a string between the two limits passes this check but cannot fit in a
// prefix; it ends as a NeedMore that the read limit refuses.
constexpr std::uint64_t kMaxString = 64u << 20;
constexpr std::uint64_t kMaxArray = 16u << 20;
// Applies to arrays under wanted keys, where every element becomes a Value in memory; skipped
// arrays are held only to kMaxArray.
constexpr std::uint64_t kMaxStoredArray = 4096;

// The numbers are the type tags stored in the file, so the order must stay: STRING is 8, ARRAY is
// 9 and FLOAT64 is 12.
enum Type : std::uint32_t {
  UINT8 = 0, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64
};

// walk stops once it holds as many distinct keys as this list has, and build looks the entries up
// by the same spellings, so both must change together.
constexpr std::array<std::string_view, 7> kWanted = {
    "general.architecture",     "general.name",           "stt.variant",
    "general.languages",        "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect"};

constexpr std::array<std::string_view, 21> kKnownArchitectures = {
    "moss",        "cohere",      "canary",     "gigaam",      "medasr",        "whisper",          "voxtral",
    "granite",     "parakeet",    "qwen3_asr",  "moonshine",   "cohere_asr",    "sensevoice",       "sortformer",
    "canary_qwen", "granite_nar", "funasr_nano", "granite_speech", "voxtral_realtime", "granite_speech_nar",
    "moonshine_streaming"};

// type decides which one of text, bits and items holds the payload; check it before reading any of
// them.
struct Value {
  std::uint32_t type = 0;
  std::string text;
  std::uint64_t bits = 0;  // integer and bool payloads, zero-extended
  std::vector<Value> items;
};

struct NeedMore {
  // The total length from the start of the file that the failed read required, not the number of
  // bytes missing.
  std::uint64_t position;
};
struct Invalid {
  std::string_view reason;  // kept for a debugger; never leaves the reader
};
struct Done {
  std::map<std::string, Value, std::less<>> values;
};
using Outcome = std::variant<Done, NeedMore, Invalid>;

// A cursor that refuses to read past the data; a short read reports the position it needed.
class Walker {
 public:
  explicit Walker(std::string_view data) : data_(data) {}

  // Each returns false after setting outcome_ to need-more or invalid.
  bool need(std::uint64_t n) {
    // Compares by subtraction because pos_ + n could wrap to a small number for a huge length and
    // then pass the next check.
    if (n > std::numeric_limits<std::uint64_t>::max() - pos_) return invalid("length overflow");
    if (pos_ + n > data_.size()) {
      stop_ = NeedMore{pos_ + n};
      return false;
    }
    return true;
  }
  template <typename T>
  bool read(T& out) {
    if (!need(sizeof(T))) return false;
    std::memcpy(&out, data_.data() + pos_, sizeof(T));  // the host is little-endian, as GGUF is
    pos_ += sizeof(T);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }
  // A string is an 8-byte length followed by that many bytes. A null out steps over it without the
  // copy.
  bool read_string(std::string* out) {
    std::uint64_t len = 0;
    if (!read(len)) return false;
    if (len > kMaxString) return invalid("string length too large");
    if (!need(len)) return false;
    if (out) *out = lossy_utf8(data_.substr(pos_, len));
    pos_ += len;
    return true;
  }
  bool invalid(std::string_view reason) {
    stop_ = Invalid{reason};
    return false;
  }
  std::uint64_t position() const { return pos_; }
  Outcome stopped() { return std::visit([](auto v) -> Outcome { return v; }, stop_); }

 private:
  std::string_view data_;
  std::uint64_t pos_ = 0;
  // Only a placeholder: stopped() has meaning after one of the methods above has returned false.
  std::variant<NeedMore, Invalid> stop_ = Invalid{"not stopped"};
};

// Answers 0 for STRING, ARRAY and unknown tags, which callers take as having no fixed width.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    case UINT8: case INT8: case BOOL: return 1;
    case UINT16: case INT16: return 2;
    case UINT32: case INT32: case FLOAT32: return 4;
    case UINT64: case INT64: case FLOAT64: return 8;
    default: return 0;
  }
}

// Signed and floating-point payloads are kept as raw bits: an INT8 of -1 becomes 255, not a
// negative number.
bool read_scalar(Walker& w, std::uint32_t type, Value& v) {
  v.type = type;
  switch (fixed_width(type)) {
    case 1: { std::uint8_t x; if (!w.read(x)) return false; v.bits = x; return true; }
    case 2: { std::uint16_t x; if (!w.read(x)) return false; v.bits = x; return true; }
    case 4: { std::uint32_t x; if (!w.read(x)) return false; v.bits = x; return true; }
    case 8: { std::uint64_t x; if (!w.read(x)) return false; v.bits = x; return true; }
    default: return w.invalid("unknown value type");
  }
}

bool read_value(Walker& w, std::uint32_t type, Value& v) {
  if (type == STRING) {
    v.type = STRING;
    return w.read_string(&v.text);
  }
  if (type != ARRAY) return read_scalar(w, type, v);
  v.type = ARRAY;
  std::uint32_t element = 0;
  std::uint64_t count = 0;
  if (!w.read(element) || !w.read(count)) return false;
  if (element == ARRAY) return w.invalid("nested arrays are not allowed");
  if (count > kMaxArray) return w.invalid("array length too large");
  if (count > kMaxStoredArray) return w.invalid("stored array length too large");
  // The count comes from the file, so at most 1024 slots are reserved up front; the list grows
  // further only as elements are really read.
  v.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
  for (std::uint64_t i = 0; i < count; ++i) {
    Value item;
    if (!read_value(w, element, item)) return false;
    v.items.push_back(std::move(item));
  }
  return true;
}

// Must consume exactly as many bytes as read_value would, or the next key would be read from the
// wrong place. Fixed-width arrays go in one step, 1000 UINT32 elements being 4000 bytes, while
// strings need a visit each because their lengths differ.
bool skip_value(Walker& w, std::uint32_t type) {
  if (type == STRING) return w.read_string(nullptr);
  if (type != ARRAY) {
    std::uint64_t width = fixed_width(type);
    return width ? w.skip(width) : w.invalid("unknown value type");
  }
  std::uint32_t element = 0;
  std::uint64_t count = 0;
  if (!w.read(element) || !w.read(count)) return false;
  if (element == ARRAY) return w.invalid("nested arrays are not allowed");
  if (count > kMaxArray) return w.invalid("array length too large");
  if (element == STRING) {
    for (std::uint64_t i = 0; i < count; ++i)
      if (!w.read_string(nullptr)) return false;
    return true;
  }
  std::uint64_t width = fixed_width(element);
  if (!width) return w.invalid("unknown array element type");
  return w.skip(count * width);  // count <= 2^24 and width <= 8: no overflow
}

Outcome walk(std::string_view data) {
  if (data.size() < 4) return NeedMore{4};
  if (data.substr(0, 4) != "GGUF") return Invalid{"not a GGUF file"};
  Walker w(data);
  // Cannot fail, as the size was checked above.
  w.skip(4);
  std::uint32_t version = 0;
  if (!w.read(version)) return w.stopped();
  if (version != 2 && version != 3) return Invalid{"unsupported version"};
  std::uint64_t tensors = 0, pairs = 0;
  if (!w.read(tensors) || !w.read(pairs)) return w.stopped();
  if (pairs > kMaxPairs) return Invalid{"too many key/value pairs"};
  Done done;
  // Leaving early once all wanted keys are found means the rest of a long header need not be in
  // the prefix.
  for (std::uint64_t i = 0; i < pairs && done.values.size() < kWanted.size(); ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (!w.read_string(&key) || !w.read(type)) return w.stopped();
    bool wanted = false;
    for (auto k : kWanted) wanted = wanted || key == k;
    if (wanted) {
      Value v;
      if (!read_value(w, type, v)) return w.stopped();
      // A wanted key that appears twice keeps the later value and does not raise the count of
      // distinct keys.
      done.values[key] = std::move(v);
    } else if (!skip_value(w, type)) {
      return w.stopped();
    }
  }
  return done;
}

std::optional<std::string> string_of(const Done& d, std::string_view key) {
  auto it = d.values.find(key);
  if (it == d.values.end() || it->second.type != STRING) return std::nullopt;
  return it->second.text;
}

// Any non-zero bool, 8-bit or 32-bit integer is true. Other types answer none, just like a missing
// key.
std::optional<bool> flag_of(const Done& d, std::string_view key) {
  auto it = d.values.find(key);
  if (it == d.values.end()) return std::nullopt;
  switch (it->second.type) {
    case BOOL: case UINT8: case INT8: case UINT32: case INT32: return it->second.bits != 0;
    default: return std::nullopt;
  }
}

GgufMetadata build(const Done& d) {
  GgufMetadata m;
  m.name = string_of(d, "general.name");
  m.architecture = string_of(d, "general.architecture");
  m.variant = string_of(d, "stt.variant");
  if (auto it = d.values.find("general.languages"); it != d.values.end() && it->second.type == ARRAY) {
    std::vector<std::string> list;
    // One element that is not a string discards the whole list; an empty array still gives an
    // empty list, not none.
    bool all_strings = true;
    for (const auto& item : it->second.items) {
      all_strings = all_strings && item.type == STRING;
      list.push_back(item.text);
    }
    if (all_strings) m.languages = std::move(list);
  }
  m.streaming = flag_of(d, "stt.capability.streaming");
  m.translate = flag_of(d, "stt.capability.translate");
  m.lang_detect = flag_of(d, "stt.capability.lang_detect");
  m.unknown_architecture = !m.architecture || !is_known_architecture(*m.architecture);
  return m;
}

// Reads up to size bytes from the start; none on an error. `ended` tells whether the file was shorter.
std::optional<std::string> read_start(const std::filesystem::path& path, std::size_t size, bool& ended) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and fstat then checks the
  // opened descriptor itself, so the path cannot change in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file of exactly size bytes leaves ended false; a longer read in the next round settles it.
  ended = got < size;
  data.resize(got);
  return data;
}

}  // namespace

bool is_known_architecture(std::string_view architecture) {
  for (auto a : kKnownArchitectures)
    if (a == architecture) return true;
  return false;
}

std::optional<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path) {
  std::size_t size = kFirstRead;
  for (;;) {
    bool ended = false;
    auto data = read_start(path, size, ended);
    if (!data) return std::nullopt;
    Outcome outcome = walk(*data);
    if (const auto* done = std::get_if<Done>(&outcome)) return build(*done);
    const auto* more = std::get_if<NeedMore>(&outcome);
    // With the file already read to its end, the bytes NeedMore asks for do not exist, so the
    // header is cut short.
    if (!more || ended) return std::nullopt;
    // Grows to at least double: from 65,536 bytes, a needed position of 70,000 gives 131,072 and
    // one of 200,000 gives 200,000. At the limit next equals size, which ends the loop.
    std::uint64_t next = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * size, more->position), kMaxHeader);
    if (next <= size) return std::nullopt;
    size = static_cast<std::size_t>(next);
  }
}

}  // namespace vorsaline::models
