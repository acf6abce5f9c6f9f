#include "src/audio_toolkit/audio/utils.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/file_util.h"
#include "src/logging.h"

namespace vorsaline::audio_toolkit::audio::utils {

namespace {
constexpr std::string_view kTarget = "keffa_app_lib::audio_toolkit::audio::utils";
constexpr std::size_t kBlock = 4096;
}  // namespace

std::int16_t wav_sample(float sample) {
  if (std::isnan(sample)) return 0;
  const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples) {
  std::filesystem::path part = path;
  part += ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("could not create {}: {}", part.string(), std::strerror(errno)));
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
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) return abandon(fmt::format("could not start the WAV writer: {}", sf_strerror(nullptr)));
  std::vector<short> block;
  block.reserve(kBlock);
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    block.clear();
    for (float s : samples.subspan(at, std::min(kBlock, samples.size() - at))) block.push_back(wav_sample(s));
    if (sf_write_short(file, block.data(), static_cast<sf_count_t>(block.size())) !=
        static_cast<sf_count_t>(block.size())) {
      std::string message = fmt::format("could not write the WAV samples: {}", sf_strerror(file));
      sf_close(file);
      return abandon(std::move(message));
    }
  }
  if (sf_close(file) != 0) return abandon("could not finish the WAV file");
  if (::fsync(fd) != 0) return abandon(fmt::format("could not sync {}: {}", part.string(), std::strerror(errno)));
  if (::close(fd) != 0) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return fail(fmt::format("could not close {}", part.string()));
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::string message = fmt::format("could not move {} into place: {}", path.string(), ec.message());
    std::filesystem::remove(part, ec);
    return fail(std::move(message));
  }
  (void)fsync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  log::debug(kTarget, "Saved WAV file: {}", nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

}  // namespace vorsaline::audio_toolkit::audio::utils
