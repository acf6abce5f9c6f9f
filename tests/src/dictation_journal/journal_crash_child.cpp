// Writes one take into the dictation journal in the folder given until it is killed: prints the
// entry's id, then "ready" once a header refresh has reached the file. The sidecar is rewritten
// with growing words along the way, so kills also land in the middle of sidecar writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "src/dictation_journal.h"
#include "tests/src/dictation_journal/journal_test_util.h"

namespace dj = vorsaline::dictation_journal;
using namespace std::chrono_literals;

namespace {

std::uint32_t header_data_size(const std::filesystem::path& wav) {
  const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint32_t size = 0;
  if (::pread(fd, &size, 4, 40) != 4) size = 0;
  ::close(fd);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vorsaline::ManualClock clock;
  auto journal = dj::Journal::open(argv[1], clock);
  if (!journal) return 3;
  dj::Journal& j = **journal;
  j.begin(clock.now());
  const auto id = j.current_id();
  if (!id) return 4;
  std::printf("%s\n", id->c_str());
  std::fflush(stdout);
  const auto wav = j.dir() / (*id + ".wav");
  bool ready = false;
  std::size_t next = 0;
  std::string words;
  for (std::uint64_t k = 0;; ++k) {
    clock.advance(50ms);
    std::vector<float> chunk(160);
    for (auto& x : chunk) x = dj::testing::test_sample(next++);
    j.append_samples(chunk);
    if (k % 8 == 3) {
      words += "word ";
      j.set_stage(*id, dj::Stage::recording, words);
    }
    if (!ready && header_data_size(wav) > 0) {
      std::printf("ready\n");
      std::fflush(stdout);
      ready = true;
    }
    std::this_thread::sleep_for(300us);
  }
}
