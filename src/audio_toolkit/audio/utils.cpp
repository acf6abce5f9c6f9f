/*
 * Converts between float samples and WAV files through libsndfile. Saving is all-or-nothing:
 * samples go in blocks to a sibling temporary file that takes the final name only after its header
 * and data have reached the disk. The readers share one opening step, which accepts nothing but
 * regular WAV files, and a small owner that closes the handle on each return path. No state
 * survives a call, and failures come back as messages in the result.
 */
#include "src/audio_toolkit/audio/utils.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/base/file_util.h"
#include "src/base/logging.h"

namespace vorsaline::audio_toolkit::audio::utils {

namespace {
constexpr std::string_view kTarget = "keffa_app_lib::audio_toolkit::audio::utils";
constexpr std::size_t kBlock = 4096;
}  // namespace

std::int16_t wav_sample(float sample) {
  // NaN compares false with both limits below, so without this test it would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(sample)) return 0;
  const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
  // The limits are applied before the cast because converting an out-of-range double to int16 is
  // undefined; infinities end here too. For example 0.5 gives 16383.5 and is stored as 16383, and
  // -1.0 is stored as -32767.
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples) {
  std::filesystem::path part = path;
  part += ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("could not create {}: {}", part.string(), std::strerror(errno)));
  // Common exit for failures while fd is still open. A libsndfile handle on fd must be closed
  // before this runs, since closing it may still write to the descriptor.
  auto abandon = [&](std::string message) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return fail(std::move(message));
  };
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE leaves fd with this function, so it can still be synced after sf_close.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) return abandon(fmt::format("could not start the WAV writer: {}", sf_strerror(nullptr)));
  std::vector<short> block;
  block.reserve(kBlock);
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    block.clear();
    // The last block may be shorter: 10000 samples are written as 4096, 4096 and 1808.
    for (float s : samples.subspan(at, std::min(kBlock, samples.size() - at))) block.push_back(wav_sample(s));
    if (sf_write_short(file, block.data(), static_cast<sf_count_t>(block.size())) !=
        static_cast<sf_count_t>(block.size())) {
      // The message is built before sf_close because sf_strerror reads it from the handle.
      std::string message = fmt::format("could not write the WAV samples: {}", sf_strerror(file));
      sf_close(file);
      return abandon(std::move(message));
    }
  }
  // Closing completes the header with the final data length, so it has to come before the fsync; a
  // failure here means the file is not usable.
  if (sf_close(file) != 0) return abandon("could not finish the WAV file");
  if (::fsync(fd) != 0) return abandon(fmt::format("could not sync {}: {}", part.string(), std::strerror(errno)));
  // abandon is not used here: it would close fd a second time, and by then the number could belong
  // to another thread's file.
  if (::close(fd) != 0) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return fail(fmt::format("could not close {}", part.string()));
  }
  std::error_code ec;
  // Both names are in the same directory, so the rename replaces an existing file in one step and
  // readers see either the old or the new one.
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::string message = fmt::format("could not move {} into place: {}", path.string(), ec.message());
    std::filesystem::remove(part, ec);
    return fail(std::move(message));
  }
  (void)fsync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  // Dumping the path as JSON quotes and escapes it for the log; the replace handler keeps a name
  // that is not valid UTF-8 from throwing.
  log::debug(kTarget, "Saved WAV file: {}", nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

namespace {

// An open WAV reader over a regular file (never a FIFO or a device, which could block or never end).
struct WavReader {
  // Stays null until open_wav gets a handle, so a reader that failed early has nothing to close.
  SNDFILE* file = nullptr;
  SF_INFO info{};
  ~WavReader() {
    if (file) sf_close(file);
  }
};

Status open_wav(const std::filesystem::path& path, WavReader& reader) {
  // O_NONBLOCK keeps the open itself from hanging on a FIFO without a writer. The type is then
  // checked on the descriptor, so the file tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
  }
  // SF_TRUE hands fd to libsndfile, so the container failure below needs no close: the caller's
  // WavReader releases both.
  reader.file = sf_open_fd(fd, SFM_READ, &reader.info, SF_TRUE);
  if (!reader.file) return fail(fmt::format("not a readable WAV file ({})", sf_strerror(nullptr)));
  int container = reader.info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64)
    return fail("not a WAV file");
  return {};
}

}  // namespace

Result<WavFormat> read_wav_format(const std::filesystem::path& path) {
  WavReader reader;
  if (auto st = open_wav(path, reader); !st) return fail(st.error());
  WavFormat format;
  format.sample_rate = static_cast<std::uint32_t>(reader.info.samplerate);
  format.channels = static_cast<std::uint32_t>(reader.info.channels);
  // The submask selects the sample encoding, separate from the container type checked in open_wav.
  switch (reader.info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: format.bits_per_sample = 8; break;
    case SF_FORMAT_PCM_16: format.bits_per_sample = 16; break;
    case SF_FORMAT_PCM_24: format.bits_per_sample = 24; break;
    case SF_FORMAT_PCM_32: format.bits_per_sample = 32; break;
    case SF_FORMAT_FLOAT: format.bits_per_sample = 32; format.is_float = true; break;
    case SF_FORMAT_DOUBLE: format.bits_per_sample = 64; format.is_float = true; break;
    default: return fail("the samples are neither integers nor floats (a compressed WAV encoding)");
  }
  return format;
}

Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  WavReader reader;
  if (auto st = open_wav(path, reader); !st) return fail(st.error());
  if ((reader.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return fail("not a 16-bit integer WAV file");
  std::vector<float> samples;
  std::vector<short> block(kBlock);
  while (true) {
    sf_count_t n = sf_read_short(reader.file, block.data(), static_cast<sf_count_t>(block.size()));
    if (n < 0) return fail(sf_strerror(reader.file));
    for (sf_count_t i = 0; i < n; ++i) samples.push_back(static_cast<float>(block[static_cast<std::size_t>(i)]) / 32767.0f);
    // A short read marks the end of the data. When the length is an exact multiple of the block,
    // one more read returns 0 and ends the loop.
    if (n < static_cast<sf_count_t>(block.size())) break;
  }
  if (sf_error(reader.file) != SF_ERR_NO_ERROR) return fail(sf_strerror(reader.file));
  return samples;
}

Result<std::uint64_t> wav_frame_count(const std::filesystem::path& path) {
  WavReader reader;
  if (auto st = open_wav(path, reader); !st) return fail(st.error());
  return static_cast<std::uint64_t>(std::max<sf_count_t>(reader.info.frames, 0));
}

// start counts frames but count counts single values across channels. In a stereo file of 100
// frames, start 90 with count 50 yields the 20 values that remain.
Result<std::vector<float>> read_wav_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t count) {
  WavReader reader;
  if (auto st = open_wav(path, reader); !st) return fail(st.error());
  if ((reader.info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return fail("not a 16-bit integer WAV file");
  std::vector<float> samples;
  const auto frames = static_cast<std::uint64_t>(std::max<sf_count_t>(reader.info.frames, 0));
  if (start >= frames || count == 0) return samples;
  if (sf_seek(reader.file, static_cast<sf_count_t>(start), SEEK_SET) < 0) return fail(sf_strerror(reader.file));
  const auto available = (frames - start) * static_cast<std::uint64_t>(reader.info.channels);
  // Capped by what the header says is left, so a huge count does not reserve memory for samples
  // that do not exist.
  samples.reserve(static_cast<std::size_t>(std::min(count, available)));
  std::vector<short> block(kBlock);
  while (samples.size() < count) {
    const auto want = static_cast<sf_count_t>(std::min<std::uint64_t>(block.size(), count - samples.size()));
    sf_count_t n = sf_read_short(reader.file, block.data(), want);
    if (n < 0) return fail(sf_strerror(reader.file));
    // Dividing by 32768 maps the 16-bit range into -1 up to just below 1, so values differ
    // slightly from those of read_wav_samples.
    for (sf_count_t i = 0; i < n; ++i) samples.push_back(static_cast<float>(block[static_cast<std::size_t>(i)]) / 32768.0f);
    if (n < want) break;
  }
  if (sf_error(reader.file) != SF_ERR_NO_ERROR) return fail(sf_strerror(reader.file));
  return samples;
}

}  // namespace vorsaline::audio_toolkit::audio::utils
