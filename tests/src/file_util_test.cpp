/*
 * Checks the file and JSON helpers against real files in a temporary folder made anew by each test
 * that needs one. The file tests cover atomic replacement, reading with a size limit, private
 * folders and path containment; the JSON tests cover error texts, nesting depth and round trips.
 * Helpers return a value or an error text, so a test asserts success before it reads the value.
 * One test forks writers and kills them, and therefore depends on POSIX process calls.
 */
#include "src/base/file_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/base/json_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline {
namespace src_file_util_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// lstat looks at a link itself instead of its target. The mask drops the file type and keeps the
// permission bits, so results compare directly with values like 0600. If lstat fails, the zeroed
// struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileUtil, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "settings_store.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second, longer content"));
  EXPECT_EQ(read_file(path).value(), "second, longer content");
  EXPECT_EQ(mode_of(path), 0600u);
  // A temporary file left beside the target would raise this count above one.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Had the write followed the link, the victim would now hold the new text. Instead the link's own
// name becomes a regular file.
TEST(FileUtil, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  auto victim = dir / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "keep me"));
  fs::create_symlink(victim, dir / "link");
  ASSERT_TRUE(write_file_atomic(dir / "link", "new"));
  EXPECT_EQ(read_file(victim).value(), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link").value(), "new");
}

TEST(FileUtil, AtomicWriteFailureKeepsTheOldFile) {
  TempDir dir;
  auto path = dir / "a.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  auto missing = dir / "no-such-folder" / "b.json";
  auto st = write_file_atomic(missing, "x");
  ASSERT_FALSE(st);
  // The error names the path, so a user can tell which write failed.
  EXPECT_NE(st.error().find("no-such-folder"), std::string::npos) << st.error();
  EXPECT_EQ(read_file(path).value(), "old");
}

// A writer killed at any moment leaves either the old or the new content.
TEST(FileUtil, AWriterKilledMidWriteNeverLeavesATornFile) {
  TempDir dir;
  auto path = dir / "store.json";
  // Two texts of equal length but different letters make a mixture visible, which a size check
  // would miss.
  std::string old_text(200000, 'a'), new_text(200000, 'b');
  ASSERT_TRUE(write_file_atomic(path, old_text));
  for (int i = 0; i < 20; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop and so never runs the rest of the test; only the kill
      // ends it. Even rounds write the new text and odd ones the old, while the wait before the
      // kill grows from 1 ms to 14.3 ms to hit different moments of a write.
      for (;;) (void)write_file_atomic(path, (i % 2) ? old_text : new_text);
    }
    ::usleep(static_cast<useconds_t>(1000 + i * 700));
    ::kill(pid, SIGKILL);
    // Reaping the child guarantees that no writer is left when the file is read or the next round
    // starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto text = read_file(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(*text == old_text || *text == new_text) << "torn file of " << text->size() << " bytes";
  }
}

TEST(FileUtil, ReadRefusesFoldersFifosAndOversizedFiles) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir.path()));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_file(dir / "fifo");  // must answer at once, not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos);
  ASSERT_TRUE(write_file_atomic(dir / "big", std::string(1000, 'x')));
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
  EXPECT_TRUE(read_file(dir / "big", 1000));
  auto r = read_file(dir / "big", 999);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 999 bytes"), std::string::npos);
  EXPECT_FALSE(read_file(dir / "absent"));
}

TEST(FileUtil, PrivateDirsAreCreated0700) {
  TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_dir(deep));
  // Folders created on the way get the same private mode as the last one.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // A folder that already exists is a success, but a file in its place is an error.
  ASSERT_TRUE(ensure_private_dir(deep));
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  EXPECT_FALSE(ensure_private_dir(dir / "file"));
}

TEST(FileUtil, IsWithinResolvesDotDotAndSymlinks) {
  TempDir dir;
  auto base = dir / "models";
  ASSERT_TRUE(ensure_private_dir(base / "sub"));
  // This link sits inside the base but leads to the base's parent, so `escape/x` is really
  // outside.
  fs::create_symlink(dir.path(), base / "escape");
  // Paths need not exist to be judged. `models2` shares its first letters with `models`, so a
  // plain comparison of string prefixes would wrongly take it as inside.
  struct Case {
    fs::path p;
    bool inside;
  } cases[] = {
      {base, true},
      {base / "sub" / "x.gguf", true},
      {base / "not-yet" / "x.gguf", true},
      {base / ".." / "x", false},
      {base / "sub" / ".." / ".." / "models2", false},
      {base / "escape" / "x", false},
      {dir / "models2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(base, c.p), c.inside) << c.p;
}

TEST(JsonUtil, ParseErrorsAreTextNotExceptions) {
  auto bad = parse_json("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  // The ordered parser keeps z before a; the plain Json type would sort the keys.
  auto good = parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->dump(), R"({"z":1,"a":2})");
}

// A damaged file may hold an API key or a take's words right where the parser stops.
TEST(JsonUtil, ParseErrorsGivePositionAndKindButNeverTheText) {
  // Positions count from one: in the third row six characters precede the bad literal, so it
  // starts at column 7. In the last, those six plus the ten of `1e99999999` give byte 16.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"keys": {"openai": "sk-SECRET-cut)", "parse error at line 1, column 35: syntax error while parsing value - "
                                                "invalid string: missing closing quote"},
      {"{\"keys\": \"sk-SECRET\x01\"}", "parse error at line 1, column 20: syntax error while parsing value - "
                                         "invalid string: control character U+0001 (SOH) must be escaped to "
                                         "\\u0001"},
      {R"({"k": sk-SECRET})", "parse error at line 1, column 7: syntax error while parsing value - invalid literal"},
      {R"({"k": 1} "sk-SECRET")", "parse error at line 1, column 20: syntax error while parsing value - unexpected "
                                  "string literal; expected end of input"},
      {R"({"k": 1e99999999SECRET})", "number overflow parsing at byte 16"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
  }
}

TEST(JsonUtil, NestingIsBoundedSoCopiesAndDumpsNeverRunOutOfStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still allowed, and a document that deep must also survive copying and
  // dumping. One level more is refused, as is a depth that could exhaust the stack of a recursive
  // parser.
  auto at_limit = parse_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit) << at_limit.error();
  Json copy = *at_limit;
  EXPECT_EQ(copy.dump(), nested(kMaxJsonDepth));
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{200'000}}) {
    auto deep = parse_ordered_json(nested(depth));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "the document is nested deeper than 512 levels");
  }
  // Brackets that are never closed count as well, here below an object.
  EXPECT_FALSE(parse_json("{\"a\":" + std::string(200'000, '[')));
}

TEST(JsonUtil, FileRoundTripAndErrorsNameTheFile) {
  TempDir dir;
  auto path = dir / "doc.json";
  OrderedJson doc = {{"b", 1}, {"a", {1, 2}}};
  ASSERT_TRUE(write_json_file(path, doc));
  auto back = read_json_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["a"][1], 2);
  // Writing raw text past the JSON writer is how the test gets a damaged file.
  ASSERT_TRUE(write_file_atomic(path, "not json"));
  auto err = read_json_file(path);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("doc.json"), std::string::npos);
}

}  // namespace
}  // namespace src_file_util_test
}  // namespace vorsaline
