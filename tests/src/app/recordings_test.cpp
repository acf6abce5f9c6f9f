/*
 * Checks how a request path and an optional byte range become a reply for a recording. The fixture
 * fills a temporary folder with one good recording and several entries that must be refused. The
 * tests then call serve_recording directly and look at the status, the headers and the part of the
 * file the reply points to. A refused path gives 404 and a range that cannot be met gives 416.
 */
#include "src/app/recordings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace src_app_recordings_test {
namespace {

// Returns the first value whose name matches exactly, including case, or an empty string if there
// is none.
std::string header(const platform::SchemeReply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

class RecordingsTest : public ::testing::Test {
 protected:
  // Besides the one good file, each entry breaks a single rule: wrong ending, a subfolder, a file
  // outside the folder, a link leading to that file, and a folder whose name ends in .wav.
  RecordingsTest() {
    std::filesystem::create_directories(dir / "recordings" / "sub");
    std::ofstream(dir / "recordings" / "take.wav") << std::string(1000, 'a');
    std::ofstream(dir / "recordings" / "notes.txt") << "x";
    std::ofstream(dir / "recordings" / "sub" / "inner.wav") << "x";
    std::ofstream(dir / "secret.wav") << "outside";
    std::filesystem::create_symlink(dir / "secret.wav", dir / "recordings" / "link.wav");
    std::filesystem::create_directory(dir / "recordings" / "folder.wav");
  }
  testing::TempDir dir;
};

TEST_F(RecordingsTest, OnlyPlainWavNamesInsideTheFolderAreServed) {
  // The name with a zero byte needs its length of 14 spelled out; otherwise the string would end
  // at the zero and become the valid "/take.wav". The percent-encoded path must not reach the
  // outside file either.
  const std::pair<std::string, int> cases[] = {
      {"/take.wav", 200},          {"take.wav", 404},           {"/notes.txt", 404},
      {"/sub/inner.wav", 404},     {"/../secret.wav", 404},     {"/link.wav", 404},
      {"/folder.wav", 404},        {"/missing.wav", 404},       {"/%2e%2e%2fsecret.wav", 404},
      {std::string("/take.wav\0.wav", 14), 404}, {"/", 404},    {"/..", 404},
  };
  for (const auto& [path, status] : cases) {
    auto r = serve_recording(dir / "recordings", path, std::nullopt);
    EXPECT_EQ(r.status, status) << path;
    if (status == 200) {
      EXPECT_EQ(r.content_type, "audio/wav");
      ASSERT_TRUE(r.file);
      EXPECT_EQ(r.file->length, 1000u);
      EXPECT_EQ(r.file->offset, 0u);
      EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    } else {
      EXPECT_FALSE(r.file) << path;
    }
  }
  // A recordings folder that does not exist is answered like a missing file.
  EXPECT_EQ(serve_recording(dir / "nowhere", "/take.wav", std::nullopt).status, 404);
}

TEST_F(RecordingsTest, RangesAnswerTheirBytes) {
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset, length;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=20-10", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-9", 416, 0, 0, "bytes */1000"},
      {"items=0-1", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=x-", 416, 0, 0, "bytes */1000"},
  };
  for (const auto& c : cases) {
    auto r = serve_recording(dir / "recordings", "/take.wav", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      ASSERT_TRUE(r.file);
      EXPECT_EQ(r.file->offset, c.offset) << c.range;
      EXPECT_EQ(r.file->length, c.length) << c.range;
    }
  }
}

TEST_F(RecordingsTest, ALongRangeIsAnsweredInChunks) {
  // Only sizes are checked here, so the content of the grown file does not matter.
  std::filesystem::resize_file(dir / "recordings" / "take.wav", recording_chunk_bytes * 2 + 10);
  auto r = serve_recording(dir / "recordings", "/take.wav", "bytes=0-");
  EXPECT_EQ(r.status, 206);
  ASSERT_TRUE(r.file);
  // An open range gets just the first chunk. Content-Range still gives the full size, so the
  // caller can see that more remains and ask for the next part.
  EXPECT_EQ(r.file->length, recording_chunk_bytes);
  EXPECT_EQ(header(r, "Content-Range"),
            "bytes 0-" + std::to_string(recording_chunk_bytes - 1) + "/" + std::to_string(recording_chunk_bytes * 2 + 10));
}

}  // namespace
}  // namespace src_app_recordings_test
}  // namespace vorsaline::app
