/*
 * Keeps each dictation on disk while it is in progress, so that an interrupted one can be offered
 * again. An entry is a WAV file and a JSON sidecar that share the id as their file stem.
 * Journal::begin claims the id, writes the sidecar and starts a thread; append_samples feeds that
 * thread through a channel, and it alone writes the audio. Afterwards finish_current deletes the
 * entry, while take_current keeps it and adds it to the ids that can be listed, fetched or
 * discarded. One mutex guards the open entry and another the list of known ids.
 */
#include "src/dictation_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace vorsaline::dictation_journal {

namespace fs = std::filesystem;

namespace {

// At two bytes a sample this holds 4096 samples, about a quarter of a second at 16 kHz; being
// even, it is filled without splitting a sample.
constexpr std::size_t kBufferBytes = 8192;
// The sum of 12 bytes of RIFF preamble, 8 + 16 for the format chunk and 8 for the head of the data
// chunk.
constexpr std::size_t kHeaderBytes = 44;
// A text from the model is small; this only bounds a damaged or foreign file.
constexpr std::size_t kMaxSidecarBytes = 16u << 20;
// Same-second ids that collide get "-2", "-3", … up to this.
constexpr int kMaxIdAttempts = 1000;

std::string errno_text(int err) { return std::strerror(err); }

// WAVE numbers are little-endian. Shifting byte by byte gives that order on any host: 36 becomes
// 24 00 00 00 in hex.
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A 16 kHz mono 16-bit PCM WAVE file written through an 8 KiB buffer; the header's two sizes are
// rewritten in place, only after the data they count has been written.
class WavWriter {
 public:
  explicit WavWriter(int fd) : fd_(fd) {}

  // Writes a complete header for an empty recording, so the file is well formed before any sample
  // arrives. The RIFF size leaves out its own first eight bytes: 44 - 8 = 36.
  Status start() {
    std::array<char, kHeaderBytes> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, 1);
    put_u32(h.data() + 24, kSampleRate);
    put_u32(h.data() + 28, kSampleRate * 2);
    put_u16(h.data() + 32, 2);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, 0);
    return write_all(fd_, std::string_view(h.data(), h.size()));
  }

  Status write_sample(std::int16_t s) {
    // With 8192 bytes used there is no room for two more, so the full buffer goes to disk first.
    if (used_ + 2 > buffer_.size()) {
      if (auto st = flush_buffer(); !st) return st;
    }
    put_u16(buffer_.data() + used_, static_cast<std::uint16_t>(s));
    used_ += 2;
    data_bytes_ += 2;
    return {};
  }

  // Flushes the buffer, then writes the sizes of what is on disk into the header.
  Status refresh_header() {
    // data_bytes_ also counts samples still in the buffer, so they must reach the file before the
    // header claims them.
    if (auto st = flush_buffer(); !st) return st;
    std::array<char, 4> v{};
    // The RIFF field holds 36 more than the data size, so the data size is capped 36 below the
    // 32-bit maximum to keep the sum from wrapping.
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, 0xffffffffu - 36));
    put_u32(v.data(), 36 + data);
    // A positioned write leaves the file offset at the end, so the next samples are still
    // appended. The RIFF size sits at byte 4 and the data size at byte 40.
    if (auto st = pwrite_all(fd_, std::string_view(v.data(), 4), 4); !st) return st;
    put_u32(v.data(), data);
    return pwrite_all(fd_, std::string_view(v.data(), 4), 40);
  }

  Status sync() {
    if (::fdatasync(fd_) != 0) return fail(errno_text(errno));
    return {};
  }

 private:
  Status flush_buffer() {
    if (used_ == 0) return {};
    auto st = write_all(fd_, std::string_view(buffer_.data(), used_));
    // The buffer is emptied even when the write failed, so a later flush does not send the same
    // bytes again.
    used_ = 0;
    return st;
  }

  int fd_;
  std::array<char, kBufferBytes> buffer_{};
  std::size_t used_ = 0;
  // Audio bytes accepted so far, written or still buffered; 64 bits wide so the count itself does
  // not wrap at 4 GiB.
  std::uint64_t data_bytes_ = 0;
};

}  // namespace

// These names are the stored form of a stage: sidecars hold them and parse_stage reads them back,
// so changing one makes existing sidecars unreadable.
std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::recording: return "recording";
    case Stage::transcribing: return "transcribing";
    case Stage::finishing: return "finishing";
  }
  return "recording";
}

std::optional<Stage> parse_stage(std::string_view name) {
  // Comparing through stage_name keeps both directions in step, but a new stage must also be added
  // to this list or its sidecars will be refused.
  for (Stage s : {Stage::recording, Stage::transcribing, Stage::finishing})
    if (stage_name(s) == name) return s;
  return std::nullopt;
}

// An id becomes a file name, so dots and slashes are refused: joined to the folder, it cannot name
// a file elsewhere. The length must be 1 to 64.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string make_entry_id(std::int64_t started_at, std::optional<std::chrono::nanoseconds> elapsed) {
  std::int64_t suffix = 0;
  // Keeps the last four digits of the nanosecond count. A start of 1700000000 with 1234567891 ns
  // elapsed gives "1700000000-7891"; a missing or negative time gives "-0000".
  if (elapsed && elapsed->count() >= 0) suffix = (elapsed->count() % 1'000'000'000) % 10000;
  return fmt::format("{}-{:04}", started_at, suffix);
}

std::int16_t to_pcm16(float sample) {
  // std::clamp would let NaN through, since its comparisons are all false, so NaN becomes silence
  // first. Infinities end at -1 or 1.
  return audio_toolkit::audio::utils::wav_sample(std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f));
}

// ---- sidecar ----

Result<Sidecar> Sidecar::parse(std::string_view json) {
  bool duplicate = false;
  bool too_deep = false;
  std::set<std::string> keys;
  // The parser keeps the last of two equal keys without an error, so repeats have to be noticed
  // while it reads. Depth 1 means the keys of the outermost object; nested repeats are not
  // checked.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Deeper values are not kept, so the document never grows deep.
    if (static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  // The final false turns exceptions off; malformed text gives a discarded value instead.
  Json doc = Json::parse(json.begin(), json.end(), watch, false);
  if (doc.is_discarded()) return fail("the sidecar is not valid JSON");
  if (too_deep) return fail("the sidecar is nested too deeply");
  if (duplicate) return fail("the sidecar gives a field twice");

  const Json *id = nullptr, *started = nullptr, *stage = nullptr, *text = nullptr;
  if (doc.is_object()) {
    auto field = [&](const char* name) -> const Json* {
      auto it = doc.find(name);
      return it == doc.end() ? nullptr : &*it;
    };
    id = field("id");
    started = field("started_at");
    stage = field("stage");
    text = field("text");
  } else if (doc.is_array()) {
    // The array form lists the fields in the order id, started_at, stage, text, with text
    // optional, as in ["1700000000-7891", 1700000000, "recording"].
    if (doc.size() < 3 || doc.size() > 4) return fail("the sidecar array must hold 3 or 4 values");
    id = &doc[0];
    started = &doc[1];
    stage = &doc[2];
    if (doc.size() == 4) text = &doc[3];
  } else {
    return fail("the sidecar is neither an object nor an array");
  }
  if (!id) return fail("missing field `id`");
  if (!started) return fail("missing field `started_at`");
  if (!stage) return fail("missing field `stage`");

  Sidecar s;
  if (!id->is_string()) return fail("`id` must be a string");
  s.id = id->get<std::string>();
  // The library also calls unsigned values integers, and its parser stores non-negative numbers as
  // unsigned, so this branch takes the negative ones. The next refuses anything above the signed
  // maximum, such as 9223372036854775808; fractions fail both.
  if (started->is_number_integer() && !started->is_number_unsigned()) {
    s.started_at = started->get<std::int64_t>();
  } else if (started->is_number_unsigned() &&
             started->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    s.started_at = static_cast<std::int64_t>(started->get<std::uint64_t>());
  } else {
    return fail("`started_at` must be a whole number in the signed 64-bit range");
  }
  if (!stage->is_string()) return fail("`stage` must be a string");
  auto st = parse_stage(stage->get<std::string>());
  if (!st) return fail("`stage` is not a known stage");
  s.stage = *st;
  // A missing text and a null one mean the same: no text yet.
  if (text && !text->is_null()) {
    if (!text->is_string()) return fail("`text` must be a string or null");
    s.text = text->get<std::string>();
  }
  return s;
}

Result<Sidecar> Sidecar::read(const fs::path& path) {
  auto bytes = read_file(path, kMaxSidecarBytes);
  if (!bytes) return fail(bytes.error());
  return parse(*bytes);
}

std::string Sidecar::serialize() const {
  OrderedJson doc;
  doc["id"] = id;
  doc["started_at"] = started_at;
  doc["stage"] = std::string(stage_name(stage));
  doc["text"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
  // Invalid UTF-8 in the text is replaced by the substitute character; the default handler would
  // throw and the sidecar would not be written.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Writes the whole sidecar under a temporary name in the same folder, then renames it over the
// final one. A reader finds either the old contents or the new, not a mixture.
Status Sidecar::write(const fs::path& final_path, const Sidecar& sidecar) {
  fs::path part = final_path;
  // "1700000000-7891.json" becomes "1700000000-7891.json.part", the ending that Journal::open
  // clears away and remove_entry deletes.
  part.replace_extension("json.part");
  const std::string bytes = sidecar.serialize();
  // Mode 0600 keeps the dictated words readable by their owner only, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", part.string(), errno_text(errno)));
  auto st = write_all(fd, bytes);
  // Synced before the rename: after a power loss the name never points at an empty file.
  if (st && ::fsync(fd) != 0) st = fail(errno_text(errno));
  ::close(fd);
  // A part file left behind would keep the take's words after the entry is gone.
  if (!st) {
    ::unlink(part.c_str());
    return fail(fmt::format("cannot write {}: {}", part.string(), st.error()));
  }
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(part.c_str());
    return fail(fmt::format("cannot rename {}: {}", part.string(), errno_text(err)));
  }
  // Syncing the folder makes the rename itself last through a power loss. If this fails, the new
  // sidecar is already in place although an error is returned.
  return fsync_dir(final_path.parent_path());
}

OrderedJson RecoveredDictation::to_json() const {
  OrderedJson doc;
  doc["id"] = id;
  doc["started_at"] = started_at;
  doc["stage"] = std::string(stage_name(stage));
  doc["text"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
  doc["duration_ms"] = duration_ms ? OrderedJson(*duration_ms) : OrderedJson(nullptr);
  doc["has_audio"] = has_audio;
  // Only the fact of damage is passed on; the reason stays in the struct.
  doc["damaged"] = damage.has_value();
  return doc;
}

// Walks the chunks instead of assuming a 44-byte header, so extra chunks are skipped. No value
// means the file is unreadable, is not plain PCM or has no usable data chunk; an empty recording
// gives 0.
std::optional<std::uint64_t> wav_duration_ms(const fs::path& wav) {
  const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t file_size = ::lseek(fd, 0, SEEK_END);
  // A failed seek returns -1 and ends here as well.
  if (file_size < 12) return std::nullopt;
  unsigned char riff[12];
  if (::pread(fd, riff, 12, 0) != 12) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  bool have_fmt = false;
  off_t pos = 12;
  while (pos + 8 <= file_size) {
    unsigned char head[8];
    if (::pread(fd, head, 8, pos) != 8) return std::nullopt;
    const std::uint32_t size = get_u32(head + 4);
    const off_t body = pos + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      unsigned char f[16];
      if (::pread(fd, f, 16, body) != 16) return std::nullopt;
      if (get_u16(f) != 1) return std::nullopt;
      rate = get_u32(f + 4);
      block_align = get_u16(f + 12);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      // The length cannot be worked out without the format, so a data chunk that comes before it
      // is refused.
      if (!have_fmt || rate == 0 || block_align == 0) return std::nullopt;
      const std::uint64_t present = static_cast<std::uint64_t>(file_size - body);
      // After an interruption the header may promise more than the file holds, so the smaller
      // count is used. With 64000 bytes, 2-byte frames and a rate of 16000, that is 32000 frames,
      // or 2000 ms.
      const std::uint64_t bytes = std::min<std::uint64_t>(size, present);
      return bytes / block_align * 1000 / rate;
    }
    // RIFF chunks are padded to an even length: a body of 5 bytes moves the position on by 6.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

// ---- writer ----

void JournalWriter::finish(JournalWriter& writer) {
  // Each part is checked before use, so this may follow flush_current, which has already joined
  // the thread. The join waits until the thread has finished with the WAV file.
  if (writer.sender) writer.sender->send(Finish{});
  if (writer.thread) {
    if (writer.thread->joinable()) writer.thread->join();
    writer.thread.reset();
  }
  writer.sender.reset();
}

void journal_writer_thread(std::shared_ptr<WriterChannel> receiver, fs::path wav, int wav_fd,
                           std::optional<std::string> open_error, const Clock& clock, Clock::Monotonic opened_at) {
  // With an open error there is no descriptor to close, so the thread only reports it and closes
  // the channel; the entry goes on without audio.
  if (open_error) {
    log::error(kTarget, "[journal] could not open {}: {}", wav.string(), *open_error);
    receiver->close();
    return;
  }
  // The thread owns the descriptor from here, and this closes it on every way out.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wav_fd};
  WavWriter writer(wav_fd);
  if (auto st = writer.start(); !st) {
    log::error(kTarget, "[journal] could not start {}: {}", wav.string(), st.error());
    receiver->close();
    return;
  }
  auto last_refresh = opened_at;
  unsigned refreshes = 0;
  for (;;) {
    auto message = receiver->receive();
    // A channel that ends without a Finish message is treated like one, so the audio received so
    // far still gets its sizes and a sync.
    if (!message || std::holds_alternative<Finish>(*message)) {
      Status st = writer.refresh_header();
      if (st) st = writer.sync();
      if (!st) log::error(kTarget, "[journal] could not finish {}: {}", wav.string(), st.error());
      break;
    }
    bool failed = false;
    for (float x : std::get<Samples>(*message).samples) {
      if (auto st = writer.write_sample(to_pcm16(x)); !st) {
        log::error(kTarget, "[journal] write failed: {}", st.error());
        // What was written still gets its sizes, as far as the disk allows.
        (void)writer.refresh_header();
        failed = true;
        break;
      }
    }
    if (failed) break;
    const auto now = clock.now();
    // The time is checked only after samples arrive, so a pause in the audio also pauses the
    // refreshes.
    if (now - last_refresh < kHeaderRefresh) continue;
    Status st = writer.refresh_header();
    // A refresh hands the data to the system, which is enough if the process dies; the slower
    // sync, needed against power loss, runs only once in kSyncEveryRefreshes refreshes.
    if (st && ++refreshes % kSyncEveryRefreshes == 0) st = writer.sync();
    if (!st) {
      log::error(kTarget, "[journal] flush failed: {}", st.error());
      break;
    }
    last_refresh = now;
  }
  // Later sends fail quietly instead of piling up.
  receiver->close();
}

// ---- journal ----

Result<std::shared_ptr<Journal>> Journal::open(const fs::path& app_data_dir, const Clock& clock) {
  fs::path dir = app_data_dir / kFolderName;
  if (auto st = ensure_private_dir(dir); !st) {
    log::debug(kTarget, "[journal] {}: {}", dir.string(), st.error());
    return fail("Failed to open the dictation journal");
  }
  std::shared_ptr<Journal> journal(new Journal(dir, clock));
  // No sidecar write runs before the journal is open, so every part file is an interrupted one.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().ends_with(".json.part")) continue;
    if (::unlink(it->path().c_str()) == 0)
      log::debug(kTarget, "[journal] removed {}, left by an unfinished write", it->path().filename().string());
  }
  // This scan runs before any begin, so what it finds was left by earlier runs. Those ids are the
  // ones the journal will act on until take_current adds more.
  for (auto& entry : scan_dir(dir)) {
    if (entry.damage)
      log::warn(kTarget, "[journal] {} is listed by its audio alone: {}", entry.id, *entry.damage);
    journal->known_ids_.push_back(std::move(entry.id));
  }
  if (!journal->known_ids_.empty())
    log::warn(kTarget, "[journal] {} dictation(s) from the last run were interrupted", journal->known_ids_.size());
  return journal;
}

Journal::~Journal() {
  std::lock_guard lock(current_mutex_);
  // The thread is joined but the files stay, so a dictation still open at this point can be found
  // by the next open.
  if (current_) JournalWriter::finish(current_->writer);
}

fs::path Journal::wav_path(std::string_view id) const { return dir_ / (std::string(id) + ".wav"); }
fs::path Journal::sidecar_path(std::string_view id) const { return dir_ / (std::string(id) + ".json"); }

void Journal::remove_entry(std::string_view id) const {
  // The audio goes first: if removal stops halfway, a sidecar without text is not listed by
  // scan_dir, whereas a lone WAV with audio would be.
  remove_quietly(wav_path(id));
  remove_quietly(sidecar_path(id));
  ::unlink((dir_ / (std::string(id) + ".json.part")).c_str());
}

void Journal::begin(Clock::Monotonic action_began) {
  const auto wall = clock_.wall_now();
  const std::int64_t started_at = std::chrono::floor<std::chrono::seconds>(wall).time_since_epoch().count();
  // The time since the action began supplies the four-digit suffix, which tells apart most
  // dictations started in the same second.
  const std::string base = make_entry_id(started_at, clock_.now() - action_began);

  std::lock_guard lock(current_mutex_);
  if (current_) {
    log::debug(kTarget, "[journal] {} was still open; closing it", current_->id);
    // The earlier entry's files are kept, but its id is not added to known_ids_, so this run does
    // not list it.
    JournalWriter::finish(current_->writer);
    current_.reset();
  }

  // The id is claimed by creating its WAV file exclusively, so an entry left behind with the
  // same id is never truncated.
  std::string id;
  int fd = -1;
  std::optional<std::string> open_error;
  for (int attempt = 1; attempt <= kMaxIdAttempts; ++attempt) {
    // The first try uses the plain id, the second "1700000000-7891-2", and so on.
    id = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    std::error_code ec;
    // An entry may have a sidecar and no WAV; claiming its id would overwrite that sidecar below.
    if (fs::exists(sidecar_path(id), ec)) continue;
    fd = ::open(wav_path(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    // Only a taken name is worth another attempt. Other errors are kept for the writer thread to
    // log, and the entry is still opened so its stage can be recorded.
    if (errno != EEXIST) {
      open_error = errno_text(errno);
      break;
    }
  }
  if (fd < 0 && !open_error) open_error = "every id for this second is taken";

  // Without a sidecar no entry is opened: the claimed WAV is removed, and later calls find
  // current_ empty and do nothing.
  if (auto st = Sidecar::write(sidecar_path(id), Sidecar{id, started_at, Stage::recording, std::nullopt}); !st) {
    log::error(kTarget, "[journal] could not open {}: {}", id, st.error());
    if (fd >= 0) {
      ::close(fd);
      remove_quietly(wav_path(id));
    }
    return;
  }

  auto channel = std::make_shared<WriterChannel>();
  CurrentEntry entry{JournalWriter{channel, std::nullopt, id}, id};
  // The thread takes over the descriptor. The clock is captured by reference, so it must outlive
  // the thread, which finish or flush_current joins.
  entry.writer.thread = spawn_named_thread(
      std::string(kWriterThreadName), std::string(kTarget),
      [channel, wav = wav_path(id), fd, open_error, &clock = clock_, opened_at = clock_.now()] {
        journal_writer_thread(channel, wav, fd, open_error, clock, opened_at);
      });
  current_ = std::move(entry);
}

void Journal::append_samples(std::span<const float> samples) {
  std::lock_guard lock(current_mutex_);
  if (!current_ || !current_->writer.sender) return;
  // The samples are copied because the thread reads them after this call has returned; the caller
  // does no disk work here.
  current_->writer.sender->send(Samples{std::vector<float>(samples.begin(), samples.end())});
}

// Ends the audio but leaves the entry open, unlike finish_current and take_current. Samples sent
// after this are dropped, as the thread has closed the channel.
void Journal::flush_current() {
  std::lock_guard lock(current_mutex_);
  if (!current_) return;
  auto& w = current_->writer;
  if (w.sender) w.sender->send(Finish{});
  if (w.thread) {
    if (w.thread->joinable()) w.thread->join();
    w.thread.reset();
  }
  // Comes after the join, so the sidecar does not say transcribing while the thread is still
  // writing audio.
  set_stage(current_->id, Stage::transcribing, std::nullopt);
}

// Takes no lock, because flush_current calls it while holding current_mutex_ and locking that
// again would deadlock. Passing no text keeps the text already stored.
void Journal::set_stage(const std::string& id, Stage stage, std::optional<std::string> text) {
  auto sidecar = Sidecar::read(sidecar_path(id));
  // An entry whose sidecar is gone or unreadable is left alone, so a late call does not bring a
  // removed entry back.
  if (!sidecar) return;
  sidecar->stage = stage;
  if (text) sidecar->text = std::move(text);
  if (auto st = Sidecar::write(sidecar_path(id), *sidecar); !st)
    log::error(kTarget, "[journal] could not record the stage of {}: {}", id, st.error());
}

void Journal::finish_current() {
  std::lock_guard lock(current_mutex_);
  if (!current_) return;
  // The writer must stop before the files are removed, so nothing is still being written to them.
  JournalWriter::finish(current_->writer);
  remove_entry(current_->id);
  current_.reset();
}

std::optional<std::string> Journal::take_current() {
  std::optional<CurrentEntry> entry;
  {
    std::lock_guard lock(current_mutex_);
    entry = std::move(current_);
    // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
    current_.reset();
  }
  if (!entry) return std::nullopt;
  // Joined outside the lock, so other callers are not held up while the last audio is written and
  // synced.
  JournalWriter::finish(entry->writer);
  std::lock_guard lock(known_mutex_);
  // From now on this run can list, fetch or discard the entry, just like one found at start.
  known_ids_.push_back(entry->id);
  return entry->id;
}

std::optional<std::string> Journal::current_id() const {
  std::lock_guard lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->id;
}

namespace {

// The seconds an id starts with, as the journal makes them; none for another name.
std::optional<std::int64_t> id_seconds(std::string_view id) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), seconds);
  // The digits must end the name or be followed by a dash: "1700000000-7891" gives 1700000000,
  // while "1700x" gives none.
  if (ec != std::errc() || end == id.data() || (end != id.data() + id.size() && *end != '-')) return std::nullopt;
  return seconds;
}

std::int64_t modified_seconds(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined counts as time 0, which places it behind entries with ordinary
  // dates.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

// Groups the files by stem and builds each entry from its sidecar where that can be used,
// otherwise from the WAV alone. It reads and deletes nothing else, so entries that are passed over
// stay on disk.
std::vector<RecoveredDictation> Journal::scan_dir(const fs::path& dir) {
  std::vector<RecoveredDictation> found;
  // Entries by file stem, in the order the folder lists their first file.
  std::vector<std::string> stems;
  std::set<std::string> seen, sidecars, wavs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();
    // An unfinished sidecar has the extension ".part", so it is passed over here.
    if (ext != ".json" && ext != ".wav") continue;
    const std::string stem = path.stem().string();
    (ext == ".json" ? sidecars : wavs).insert(stem);
    if (seen.insert(stem).second) stems.push_back(stem);
  }
  for (const auto& stem : stems) {
    const fs::path wav = dir / (stem + ".wav");
    std::optional<std::string> damage;
    if (sidecars.contains(stem)) {
      auto sidecar = Sidecar::read(dir / (stem + ".json"));
      if (!sidecar) damage = "the sidecar cannot be read: " + sidecar.error();
      // A sidecar naming another entry would make recovery act on that entry's files.
      else if (!is_valid_id(sidecar->id) || sidecar->id != stem) damage = "the sidecar names another entry";
      if (!damage) {
        RecoveredDictation d{sidecar->id, sidecar->started_at, sidecar->stage, std::move(sidecar->text),
                             std::nullopt, false, std::nullopt};
        d.duration_ms = wav_duration_ms(wav);
        d.has_audio = d.duration_ms && *d.duration_ms > 0;
        // Text made only of white space counts as none, so such an entry is listed only if it has
        // audio.
        if (d.text && d.text->find_first_not_of(" \t\n\r\f\v") == std::string::npos) d.text.reset();
        if (d.text || d.has_audio) found.push_back(std::move(d));
        continue;
      }
    } else {
      damage = "it has no sidecar";
    }
    // The audio is still worth offering when the sidecar is not: listed by the WAV's own name.
    if (!wavs.contains(stem) || !is_valid_id(stem)) continue;
    // The start time comes from the id if it begins with one, otherwise from the file's
    // modification time. The real stage is unknown, so recording is assumed.
    RecoveredDictation d{stem, id_seconds(stem).value_or(modified_seconds(wav)), Stage::recording, std::nullopt,
                         wav_duration_ms(wav), false, std::move(damage)};
    d.has_audio = d.duration_ms && *d.duration_ms > 0;
    if (d.has_audio) found.push_back(std::move(d));
  }
  // Newest first; entries with equal start times keep the order in which the folder gave them.
  std::stable_sort(found.begin(), found.end(),
                   [](const RecoveredDictation& a, const RecoveredDictation& b) { return a.started_at > b.started_at; });
  return found;
}

std::vector<RecoveredDictation> Journal::list_interrupted() {
  std::vector<std::string> known;
  {
    std::lock_guard lock(known_mutex_);
    // Copied so that the folder is scanned without holding the lock.
    known = known_ids_;
  }
  if (known.empty()) return {};
  std::vector<RecoveredDictation> listed;
  // The folder is read afresh on each call, so discarded entries drop out. The filter hides the
  // dictation now being recorded, whose id is not yet known.
  for (auto& d : scan_dir(dir_))
    if (std::find(known.begin(), known.end(), d.id) != known.end()) listed.push_back(std::move(d));
  return listed;
}

Status Journal::check_known(std::string_view id) {
  // The form is checked before the lookup, and both before the callers build a path from the id.
  if (!is_valid_id(id)) return fail("that is not a dictation id");
  std::lock_guard lock(known_mutex_);
  if (std::find(known_ids_.begin(), known_ids_.end(), id) == known_ids_.end())
    return fail("there is no interrupted dictation with that id");
  return {};
}

Result<fs::path> Journal::find_interrupted(std::string_view id) {
  if (auto st = check_known(id); !st) return fail(st.error());
  fs::path wav = wav_path(id);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under the WAV's name is refused, as
  // is a missing file.
  if (!fs::is_regular_file(fs::symlink_status(wav, ec))) return fail("that dictation kept no audio");
  return wav;
}

Status Journal::discard(std::string_view id) {
  if (auto st = check_known(id); !st) return st;
  // The id stays in known_ids_, so discarding it again also succeeds; listings leave it out
  // because its files are gone.
  remove_entry(id);
  return {};
}

}  // namespace vorsaline::dictation_journal
