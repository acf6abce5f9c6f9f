/*
 * Checks that local_paths_from_uri_list turns a list of URIs into decoded local paths in list
 * order, and gives an empty result when no entry names a usable file.
 */
#include "platform/uri_list.h"

#include <gtest/gtest.h>

namespace vorsaline::platform {
namespace platform_uri_list_test {
namespace {

TEST(UriList, KeepsOnlyThisMachinesFilesDecoded) {
  // Five entries survive: an upper-case scheme, the host localhost, padding, a bare \n and an
  // unterminated last line are accepted. An encoded NUL, the incomplete escape %2 or a query drops
  // the entry.
  const std::string list =
      "# dropped by a file manager\r\n"
      "file:///home/ann/My%20Talk%20(v2).m4a\r\n"
      "file://localhost/tmp/caf%C3%A9.wav\r\n"
      "FILE:///tmp/upper.wav\r\n"
      "file://otherhost/share/take.wav\r\n"
      "https://example.com/talk.mp3\r\n"
      "smb://server/share/a.wav\r\n"
      "file:relative.wav\r\n"
      "file:///tmp/nul%00.wav\r\n"
      "file:///tmp/broken%2.wav\r\n"
      "file:///tmp/q.wav?x=1\r\n"
      "\r\n"
      "  file:///tmp/padded.wav  \n"
      "file:///tmp/last.wav";
  EXPECT_EQ(local_paths_from_uri_list(list),
            (std::vector<std::string>{"/home/ann/My Talk (v2).m4a", "/tmp/caf\xC3\xA9.wav", "/tmp/upper.wav",
                                      "/tmp/padded.wav", "/tmp/last.wav"}));
}

TEST(UriList, NothingUsableGivesNoPaths) {
  for (std::string_view list : {"", "\r\n", "# only a comment\r\n", "file://", "file://localhost", "mailto:a@b.c"})
    EXPECT_TRUE(local_paths_from_uri_list(list).empty()) << list;
}

}  // namespace
}  // namespace platform_uri_list_test
}  // namespace vorsaline::platform
