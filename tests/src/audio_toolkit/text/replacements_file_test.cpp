/*
 * Checks how replacement rules are written to a CSV file and read back. The text level comes
 * first: export quoting, delimiter detection, record parsing, and a merge that reports counts and
 * new rows without touching the existing list. The file level adds a size cap and refuses special
 * files on import, and on export replaces the target whole instead of writing through a link.
 * Failures come back as error values, so the tests assert success before they dereference a
 * result.
 */
#include "src/audio_toolkit/text/replacements_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "src/base/file_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::replacements_file {
namespace src_audio_toolkit_text_replacements_file_test {
namespace {

using text::WordReplacement;
using List = std::vector<WordReplacement>;
namespace fs = std::filesystem;

// Binary mode and an explicit length put the bytes on disk as given, including line ends and NULs.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) { return read_file(path).value(); }

// A field is quoted when it holds a comma, semicolon, tab, quote, line feed or carriage return,
// and inner quotes are doubled. Spaces, non-ASCII text and a leading = or + do not cause quoting,
// and such cells are written unchanged.
TEST(ReplacementsExport, WritesHeaderAndQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(export_text({}), "heard,write instead\r\n");
  EXPECT_EQ(export_text({{"AT&T", "A, T and T"},
                         {"quote", "say \"hi\""},
                         {"a;b", "tab\there"},
                         {"line\nbreak", "cr\rhere"},
                         {"", "empty from"},
                         {"Straße", "улица 🙂"},
                         {"=SUM(A1)", "+1"}}),
            "heard,write instead\r\n"
            "AT&T,\"A, T and T\"\r\n"
            "quote,\"say \"\"hi\"\"\"\r\n"
            "\"a;b\",\"tab\there\"\r\n"
            "\"line\nbreak\",\"cr\rhere\"\r\n"
            ",empty from\r\n"
            "Straße,улица 🙂\r\n"
            "=SUM(A1),+1\r\n");
}

TEST(ReplacementsImportText, DelimiterDetection) {
  EXPECT_EQ(detect_delimiter("Gonna;going to"), ';');
  EXPECT_EQ(detect_delimiter("a\tb"), '\t');
  // The semicolon sits inside quotes and does not count, which leaves the comma.
  EXPECT_EQ(detect_delimiter("\"x;y\",z"), ',');
  // The first line that is not blank decides. "only" has no delimiter, so the default comma stands
  // and the semicolon further down is not considered.
  EXPECT_EQ(detect_delimiter("\n\n  \nonly\nx;y"), ',');
  EXPECT_EQ(detect_delimiter("\n   \n;x"), ';');
  // A line break inside quotes does not end that first record, so the semicolon after the closing
  // quote is still found.
  EXPECT_EQ(detect_delimiter("\u00a0\u3000\r\n\"a\nb\";c"), ';');  // blank line of Unicode spaces
  EXPECT_EQ(detect_delimiter(""), ',');
}

TEST(ReplacementsImportText, ParsesQuotesAndLineEnds) {
  using Records = std::vector<std::vector<std::string>>;
  // CRLF, a lone carriage return and a lone line feed each end one record, even when mixed in one
  // text.
  EXPECT_EQ(parse_csv("a,b\r\nc,d\re,f\ng", ','), (Records{{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g"}}));
  EXPECT_EQ(parse_csv("\"a,\"\"b\"\"\nc\",d", ','), (Records{{"a,\"b\"\nc", "d"}}));
  // Quotes in the middle of a field are removed and the text between them is kept.
  EXPECT_EQ(parse_csv("x\"y\"z,1", ','), (Records{{"xyz", "1"}}));
  // Records whose fields are all empty vanish, including a lone pair of quotes. The spaces around
  // the semicolon are content at this stage; trimming happens later, in the merge.
  EXPECT_EQ(parse_csv("\n,,\n  ;  \n\"\"\na", ','), (Records{{"  ;  "}, {"a"}}));
  // A quote that is not closed swallows the rest of the text, line breaks included, instead of
  // raising an error.
  EXPECT_EQ(parse_csv("\"never closed,\nstill inside", ','), (Records{{"never closed,\nstill inside"}}));
}

struct ImportCase {
  const char* name;
  List existing;
  std::string file;
  // In order: added, already here, skipped.
  ReplacementsImport counts;
  List added;
};

// Names the case in test listings.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class Import : public ::testing::TestWithParam<ImportCase> {};

TEST_P(Import, Merges) {
  const auto& c = GetParam();
  auto merged = merge_import(c.file, c.existing);
  // Stops before the dereferences below, since a failed merge holds an error and no counts.
  ASSERT_TRUE(merged) << c.name << ": " << merged.error();
  EXPECT_EQ(merged->counts, c.counts) << c.name;
  EXPECT_EQ(merged->new_rows, c.added) << c.name;
}

// Duplicates are judged by the lowercased heard text, against the existing list and earlier rows
// of the file. With ÄH already present, "äh" counts as here, СПАСИБО is added and its lowercase
// twin counts as here: 1, 2, 0. A row is skipped when its first field is empty or both fields are
// equal after trimming; a first field alone is kept with an empty replacement. A header row or a
// byte-order mark adds nothing to the counts.
INSTANTIATE_TEST_SUITE_P(
    Files, Import,
    ::testing::Values(
        ImportCase{"semicolons", {}, "Gonna;going to", {1, 0, 0}, {{"Gonna", "going to"}}},
        ImportCase{"spreadsheet dialect",
                   {},
                   "\xEF\xBB\xBFHeard,Write instead\r\nteh,the\r\n\"AT&T\",\"A, T and T\"\r\n",
                   {2, 0, 0},
                   {{"teh", "the"}, {"AT&T", "A, T and T"}}},
        ImportCase{"tabs with a header named find", {}, "Find\tReplace\nbrb\tbe right back\n", {1, 0, 0},
                   {{"brb", "be right back"}}},
        ImportCase{"same text after trimming, empty from, lone from",
                   {},
                   " Hello ,  Hello \n,something\nteh\n",
                   {1, 0, 2},
                   {{"teh", ""}}},
        ImportCase{"existing entries win, case-insensitively",
                   {{"Gonna", "going to"}},
                   "gonna,going to\nGONNA,gon na\n",
                   {0, 2, 0},
                   {}},
        ImportCase{"duplicates inside the file", {}, "brb,be right back\nBRB,be right back\n", {1, 1, 0},
                   {{"brb", "be right back"}}},
        ImportCase{"unicode lowercase for duplicates", {{"ÄH", ""}}, "äh,x\nСПАСИБО,a\nспасибо,b\n", {1, 2, 0},
                   {{"СПАСИБО", "a"}}},
        ImportCase{"blank lines and comma-only lines count nowhere", {}, "\n\n,,,\n   \n a , b \n\n", {1, 0, 0},
                   {{"a", "b"}}},
        ImportCase{"extra fields ignored", {}, "a,b,c,d\n", {1, 0, 0}, {{"a", "b"}}},
        ImportCase{"formula-looking cells kept as written", {}, "=1+1,two\n+1,plus one\n", {2, 0, 0},
                   {{"=1+1", "two"}, {"+1", "plus one"}}},
        ImportCase{"header only", {}, "pattern,replacement\n", {0, 0, 0}, {}},
        ImportCase{"empty file", {}, "", {0, 0, 0}, {}},
        ImportCase{"only a byte-order mark", {}, "\xEF\xBB\xBF", {0, 0, 0}, {}}));

TEST(ReplacementsImportText, WrongEncodingIsNotText) {
  // Four ways of not being UTF-8: a Latin-1 accent, UTF-16 with its byte-order mark, an overlong
  // sequence and an encoded surrogate. The second string needs its length spelled out because it
  // contains NUL bytes.
  for (std::string bytes : {std::string("caf\xE9,coffee\n"), std::string("\xFF\xFEh\0i\0", 6),
                            std::string("a,\xC0\xAF\n"), std::string("a,\xED\xA0\x80\n")}) {
    auto merged = merge_import(bytes, {});
    ASSERT_FALSE(merged);
    // One bad sequence refuses the whole text; no rows before it are kept.
    EXPECT_EQ(merged.error(), "not_text");
  }
}

TEST(ReplacementsImportText, HugeLineAndManyRows) {
  std::string long_from(1'000'000, 'x');
  auto merged = merge_import(long_from + ",short\n", {});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->new_rows.size(), 1u);
  EXPECT_EQ(merged->new_rows[0].from.size(), long_from.size());

  std::string many;
  // The number makes each heard text distinct, so no row can drop out as a duplicate and the count
  // must be exactly 50,000.
  for (int i = 0; i < 50'000; ++i) {
    many += 'w';
    many += std::to_string(i);
    many += ",r\n";
  }
  auto rows = merge_import(many, {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->counts.added, 50'000u);
}

TEST(ReplacementsFiles, RoundTripAddsNothing) {
  testing::TempDir dir;
  // Picks entries that could get lost on the way: delimiters, quotes, a line break, non-ASCII
  // text, a leading plus and an empty replacement.
  List list = {{"AT&T", "A, T and T"}, {"quote", "say \"hi\""}, {"a;b", "c\nd"},  {"Straße", "улица"},
               {"+1", "plus one"},     {"teh", ""},              {"🙂", ":)"}};
  auto written = export_replacements(dir / "words.csv", list);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, list.size());

  List fresh;
  auto imported = import_replacements(dir / "words.csv", fresh);
  ASSERT_TRUE(imported) << imported.error();
  // Equality with the list size also shows that the exported header was recognised and not
  // imported as a rule.
  EXPECT_EQ(imported->added, list.size());
  EXPECT_EQ(fresh, list);

  auto again = import_replacements(dir / "words.csv", fresh);
  ASSERT_TRUE(again);
  // A second import of the same file finds the seven entries present and leaves the list as it
  // was.
  EXPECT_EQ(*again, (ReplacementsImport{0, static_cast<std::uint32_t>(list.size()), 0}));
  EXPECT_EQ(fresh, list);
  EXPECT_EQ(to_json(*again).dump(), R"({"added":0,"already_here":7,"skipped":0})");
}

TEST(ReplacementsFiles, ImportSizeCap) {
  testing::TempDir dir;
  // The limit is inclusive. A file of exactly this size, with no delimiter or line end, is one
  // record with one field, hence one added rule.
  std::string at_cap(kMaxImportBytes, 'a');
  write_bytes(dir / "cap.csv", at_cap);
  List list;
  auto ok = import_replacements(dir / "cap.csv", list);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->added, 1u);

  write_bytes(dir / "big.csv", at_cap + "a");
  List untouched = {{"x", "y"}};
  auto big = import_replacements(dir / "big.csv", untouched);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "too_large");
  // A refused import must leave the caller's list unchanged.
  EXPECT_EQ(untouched, (List{{"x", "y"}}));
}

TEST(ReplacementsFiles, ImportRefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  List list;
  EXPECT_FALSE(import_replacements(dir / "missing.csv", list));
  EXPECT_FALSE(import_replacements(dir.path(), list));
  // A FIFO with no writer makes a plain open block; the import must refuse it at once.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Shared by both threads, so it must be atomic; it tells the helper that the import has
  // returned.
  std::atomic<bool> done{false};
  // Keeps a blocking import from hanging the test run: after 50 waits of 100 ms, about five
  // seconds, it opens the writing end and so releases a reader stuck in open.
  std::thread rescue([&] {
    for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done) return;
    // Without O_NONBLOCK this open would itself wait for a reader. If none is there it fails at
    // once, and the negative descriptor is ignored.
    int fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto started = std::chrono::steady_clock::now();
  auto fifo = import_replacements(dir / "pipe", list);
  auto waited = std::chrono::steady_clock::now() - started;
  done = true;
  // The join comes before the assertions, because a failed ASSERT returns from the test and
  // destroying a joinable thread ends the process.
  rescue.join();
  ASSERT_FALSE(fifo);
  // Two seconds is well under the helper's five, so an import that had to be released still fails
  // here.
  EXPECT_LT(waited, std::chrono::seconds(2)) << "import blocked on a FIFO";
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
  // This device can be read without end, so it too must be refused, and nothing may reach the
  // list.
  auto zero = import_replacements("/dev/zero", list);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(list.empty());
}

TEST(ReplacementsFiles, ExportNeverWritesThroughALink) {
  testing::TempDir dir;
  write_bytes(dir / "precious.txt", "keep me");
  fs::create_symlink(dir / "precious.txt", dir / "export.csv");
  ASSERT_TRUE(export_replacements(dir / "export.csv", {{"a", "b"}}));
  EXPECT_EQ(read_bytes(dir / "precious.txt"), "keep me");
  // The link itself is replaced by a regular file, which is why the file it pointed to keeps its
  // content.
  EXPECT_FALSE(fs::is_symlink(dir / "export.csv"));
  EXPECT_EQ(read_bytes(dir / "export.csv"), "heard,write instead\r\na,b\r\n");

  fs::create_symlink("/dev/null", dir / "to-device.csv");
  // A link to a device is refused outright, and the link stays where it was.
  auto device = export_replacements(dir / "to-device.csv", {{"a", "b"}});
  ASSERT_FALSE(device);
  EXPECT_TRUE(fs::is_symlink(dir / "to-device.csv"));

  fs::create_directory(dir / "folder.csv");
  EXPECT_FALSE(export_replacements(dir / "folder.csv", {}));
  // Missing parent folders are an error; the export does not create them.
  EXPECT_FALSE(export_replacements(dir / "no" / "such" / "dir.csv", {}));
}

TEST(ReplacementsFiles, ExportReplacesAnOlderFileWhole) {
  testing::TempDir dir;
  // Far longer than the 21 bytes of header that follow, so leftovers of the old content would show
  // in the comparison.
  write_bytes(dir / "old.csv", std::string(10'000, 'z'));
  ASSERT_TRUE(export_replacements(dir / "old.csv", {}));
  EXPECT_EQ(read_bytes(dir / "old.csv"), "heard,write instead\r\n");
  // Looks through the folder for stray files: after a successful export just the target may be
  // left.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "old.csv") << "temporary file left behind";
}

}  // namespace
}  // namespace src_audio_toolkit_text_replacements_file_test
}  // namespace vorsaline::replacements_file
