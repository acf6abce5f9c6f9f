/*
 * Checks the dictation journal against real files in temporary folders, from its smallest helpers
 * up to the whole folder scan. Table-driven cases cover sidecar parsing and the scan, while the
 * fixture tests take a journal through begin, append, flush or take, and finish or discard,
 * reading the WAV and JSON files back after the steps. Time comes from a manual clock, so ids,
 * start times and header refreshes are exact numbers. Samples come from a function of their
 * position, which lets a test tell precisely which ones reached the disk.
 */
#include "src/dictation_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <fstream>
#include <thread>

#include "tests/src/dictation_journal/journal_test_util.h"
#include "tests/src/shortcut/fake_host.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::dictation_journal {
namespace src_dictation_journal_journal_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_bytes;
using testing::read_wav;
using testing::test_sample;
using vorsaline::testing::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes are in the file before the helper returns. An existing file is replaced, not appended
// to.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Returns just the nine permission bits, so results compare directly with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a file that cannot be examined yields mode 0, which matches none of the modes
  // expected here.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A valid WAV header over n zero samples.
std::string wav_of(std::uint32_t samples, std::uint32_t rate = kSampleRate) {
  // A canonical PCM header is 44 bytes; each field is then patched in at its fixed offset, and the
  // samples follow directly.
  std::string h(44, '\0');
  // Copies the integer in the host's byte order, which gives the little-endian fields WAV wants
  // only on a little-endian machine.
  auto u32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
  auto u16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(h.data() + at, &v, 2); };
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data. For 16000
  // samples that is 36 + 32000 = 32036, in a file of 32044 bytes.
  u32(4, 36 + samples * 2);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  u32(16, 16);
  // Format 1 is plain PCM, and the next field gives one channel.
  u16(20, 1);
  u16(22, 1);
  u32(24, rate);
  // Bytes per second are the rate times 2, as a mono 16-bit sample takes two bytes: 16000 Hz gives
  // 32000. A rate of 0 is let through so that a scan case can build a header from which no
  // duration can be worked out.
  u32(28, rate * 2);
  u16(32, 2);
  u16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  u32(40, samples * 2);
  return h + std::string(samples * 2, '\0');
}

// The words are pasted in without JSON escaping, so pass none that hold quotes, backslashes or
// control characters.
std::string sidecar_text(const std::string& id, const std::string& words) {
  return R"({"id":")" + id + R"(","started_at":1,"stage":"finishing","text":")" + words + R"("})";
}

// The index runs on from the given position in the take, so chunk(0, 1000) followed by chunk(1000,
// 600) is one unbroken run of samples 0 to 1599. A lost, repeated or swapped chunk then shows up
// as a wrong sample value.
std::vector<float> chunk(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = test_sample(from + i);
  return v;
}

// ---- sidecar ----

struct SidecarCase {
  std::string name;
  std::string json;
  // When false, only the refusal is checked and the fields below are ignored.
  bool ok;
  // The defaults repeat those of good(), so a case spells out only what differs from a plain
  // recording without words.
  std::string id = "1700000000-0001";
  std::int64_t started_at = 1700000000;
  Stage stage = Stage::recording;
  std::optional<std::string> text;
};

SidecarCase good(std::string name, std::string json, std::string id = "1700000000-0001",
                 std::int64_t started_at = 1700000000, Stage stage = Stage::recording,
                 std::optional<std::string> text = std::nullopt) {
  return {std::move(name), std::move(json), true, std::move(id), started_at, stage, std::move(text)};
}
// The expected values are mere fillers, as the test returns before it compares them.
SidecarCase bad(std::string name, std::string json) { return {std::move(name), std::move(json), false, "", 0, {}, {}}; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Failures then show the case's name instead of a dump of the struct.
void PrintTo(const SidecarCase& c, std::ostream* os) { *os << c.name; }

class SidecarParse : public ::testing::TestWithParam<SidecarCase> {};

// The outcome is asserted before anything is read from the result, since a refused sidecar has no
// fields to compare.
TEST_P(SidecarParse, ReadsStrictly) {
  const auto& c = GetParam();
  auto s = Sidecar::parse(c.json);
  ASSERT_EQ(s.has_value(), c.ok) << (s ? "parsed" : s.error());
  if (!c.ok) return;
  EXPECT_EQ(s->id, c.id);
  EXPECT_EQ(s->started_at, c.started_at);
  EXPECT_EQ(s->stage, c.stage);
  EXPECT_EQ(s->text, c.text);
}

// Strict here means the type as well as the value: 2.0 is refused although it is whole, and
// 9223372036854775808 is refused for being one more than a signed 64-bit integer holds, while the
// lowest such integer passes. Repeated keys fail only among the sidecar's own fields, not inside
// an unknown one. The array form goes by position, with the text optional in fourth place. Case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarParse,
    ::testing::Values(
        good("written_form", R"({"id":"1700000000-0001","started_at":1700000000,"stage":"finishing","text":"hello"})",
             "1700000000-0001", 1700000000, Stage::finishing, "hello"),
        good("any_order_unknown_fields",
             R"({"later":{"id":1,"id":2},"stage":"transcribing","started_at":1700000000,"id":"1700000000-0001"})",
             "1700000000-0001", 1700000000, Stage::transcribing),
        good("text_missing", R"({"id":"1700000000-0001","started_at":1700000000,"stage":"recording"})"),
        good("text_null", R"({"id":"1700000000-0001","started_at":1700000000,"stage":"recording","text":null})"),
        good("array_of_four", R"(["1700000000-0001",1700000000,"finishing","hi"])", "1700000000-0001", 1700000000,
             Stage::finishing, "hi"),
        good("array_of_three", R"(["1700000000-0001",1700000000,"recording"])"),
        good("extreme_time", R"({"id":"a","started_at":-9223372036854775808,"stage":"recording"})", "a",
             std::numeric_limits<std::int64_t>::min()),
        bad("started_at_fraction", R"({"id":"a","started_at":1.5,"stage":"recording"})"),
        bad("started_at_whole_float", R"({"id":"a","started_at":2.0,"stage":"recording"})"),
        bad("started_at_string", R"({"id":"a","started_at":"1700000000","stage":"recording"})"),
        bad("started_at_beyond_i64", R"({"id":"a","started_at":9223372036854775808,"stage":"recording"})"),
        bad("field_twice", R"({"id":"a","id":"b","started_at":1,"stage":"recording"})"),
        bad("id_missing", R"({"started_at":1,"stage":"recording"})"),
        bad("stage_unknown", R"({"id":"a","started_at":1,"stage":"done"})"),
        bad("text_number", R"({"id":"a","started_at":1,"stage":"recording","text":3})"),
        bad("array_too_long", R"(["a",1,"recording","t","x"])"),
        bad("truncated", R"({"id":"a","started_at":1,"sta)"),
        bad("empty", "")),
    [](const auto& info) { return info.param.name; });

// Compares the exact bytes, so indentation, field order, an explicit null for absent words and the
// lack of a final newline are all part of what is fixed here.
TEST(Sidecar, WritesPrettyJsonThroughAPartFileWithPrivateMode) {
  TempDir dir;
  const fs::path p = dir / "1700000000-0042.json";
  ASSERT_TRUE(Sidecar::write(p, Sidecar{"1700000000-0042", 1700000000, Stage::recording, std::nullopt}));
  EXPECT_EQ(file_bytes(p),
            "{\n  \"id\": \"1700000000-0042\",\n  \"started_at\": 1700000000,\n  \"stage\": \"recording\",\n"
            "  \"text\": null\n}");
  // The sidecar can hold dictated words, so only its owner may read it.
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(dir / "1700000000-0042.json.part"));
  // Replacing keeps the file whole and private.
  ASSERT_TRUE(Sidecar::write(p, Sidecar{"1700000000-0042", 1700000000, Stage::finishing, "ünïcode words"}));
  // Reading back through the parser shows that words outside ASCII survive the round trip
  // unchanged.
  auto back = Sidecar::read(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "ünïcode words");
  EXPECT_EQ(back->stage, Stage::finishing);
}

TEST(Sidecar, FailedWriteIsReportedAndLeavesNoPartFile) {
  TempDir dir;
  // The parent folder does not exist, and the write is expected to fail rather than create it.
  EXPECT_FALSE(Sidecar::write(dir / "missing" / "a.json", Sidecar{"a", 1, Stage::recording, std::nullopt}));
  // The rename fails onto a folder that holds something: the words must not stay in a part file.
  fs::create_directories(dir / "b.json" / "inside");
  auto st = Sidecar::write(dir / "b.json", Sidecar{"b", 1, Stage::finishing, "private words"});
  ASSERT_FALSE(st);
  // The message shows that the write got as far as the rename, so a part file had been there to
  // clean up.
  EXPECT_NE(st.error().find("cannot rename"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(dir / "b.json.part"));
}

// ---- ids and samples ----

TEST(EntryId, FourDigitSuffixFromTheSubSecondNanoseconds) {
  // The suffix is the last four digits of the elapsed nanoseconds, padded with zeros: 123456789
  // gives 6789, and the 3 whole seconds change nothing. A missing or negative elapsed time falls
  // back to 0000. With ten digits of seconds and the dash, the id is 15 characters long.
  EXPECT_EQ(make_entry_id(1700000000, 7ns), "1700000000-0007");
  EXPECT_EQ(make_entry_id(1700000000, 3s + 123456789ns), "1700000000-6789");
  EXPECT_EQ(make_entry_id(1700000000, std::nullopt), "1700000000-0000");
  EXPECT_EQ(make_entry_id(1700000000, -5ns), "1700000000-0000");
  EXPECT_EQ(make_entry_id(1700000000, 7ns).size(), 15u);
}

// Ids become file names, so dots and slashes are refused, which also rules out "..". The length
// limit is tested on both sides, 64 accepted and 65 refused.
TEST(EntryId, Validity) {
  EXPECT_TRUE(is_valid_id("1700000000-0007"));
  EXPECT_TRUE(is_valid_id("a_B-9"));
  EXPECT_TRUE(is_valid_id(std::string(64, 'a')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a.b"),
                                std::string(".."), std::string("a b"), std::string("é")})
    EXPECT_FALSE(is_valid_id(bad)) << bad;
}

// The scale is 32767 both ways, so full negative input gives -32767 and never -32768. Half scale
// is 16383.5, which is cut to 16383 instead of rounded. NaN becomes silence, as clamping alone
// would not give it a defined integer value.
TEST(Samples, ClampedScaledAndTruncated) {
  EXPECT_EQ(to_pcm16(1.5f), 32767);
  EXPECT_EQ(to_pcm16(-1.5f), -32767);
  EXPECT_EQ(to_pcm16(-1.0f), -32767);
  EXPECT_EQ(to_pcm16(0.5f), 16383);
  EXPECT_EQ(to_pcm16(std::nanf("")), 0);
}

// ---- the journal ----

class JournalTest : public ::testing::Test {
 protected:
  // Pins the wall clock, so ids in these tests start with 1750000000 unless a test moves it.
  void SetUp() override { clock.set_wall(Clock::Wall(std::chrono::seconds(1'750'000'000))); }
  // GoogleTest's ASSERT macros work only in functions returning void, hence an EXPECT and a null
  // result on failure. Calling this again within a test opens the same folder, which is how a
  // restart is played.
  std::shared_ptr<Journal> open() {
    auto j = Journal::open(dir.path(), clock);
    EXPECT_TRUE(j) << (j ? "" : j.error());
    return j ? *j : nullptr;
  }
  // The folder below the app data folder where the journal is expected to keep its files; a test
  // may create it first to plant leftovers.
  fs::path jdir() const { return dir / "dictation-journal"; }

  // GoogleTest builds a new fixture for each test, so no entry or clock setting carries over from
  // one to the next.
  TempDir dir;
  ManualClock clock;
};

TEST_F(JournalTest, TakeDeliveredNormallyLeavesNothing) {
  auto j = open();
  EXPECT_EQ(mode_of(jdir()), 0700u);
  // Taken before the clock moves, so the take is 1234 ns old when it begins, and that age becomes
  // the id's suffix.
  const auto began = clock.now();
  clock.advance(1234ns);
  j->begin(began);
  ASSERT_EQ(j->current_id(), "1750000000-1234");
  const std::string id = *j->current_id();
  const fs::path wav = jdir() / (id + ".wav");
  const fs::path json = jdir() / (id + ".json");
  EXPECT_EQ(mode_of(wav), 0600u);
  EXPECT_EQ(mode_of(json), 0600u);
  EXPECT_EQ(Sidecar::read(json)->stage, Stage::recording);

  j->append_samples(chunk(0, 1000));
  j->append_samples(chunk(1000, 600));
  // Makes the file complete at once, though no clock time has passed that would bring a header
  // refresh.
  j->flush_current();
  const auto w = read_wav(wav);
  // 1600 samples of two bytes make 3200, and the RIFF size adds the remaining 36 header bytes.
  EXPECT_EQ(w.data_size, 3200u);
  EXPECT_EQ(w.riff_size, 3236u);
  ASSERT_EQ(w.samples.size(), 1600u);
  for (std::size_t i = 0; i < 1600; ++i) ASSERT_EQ(w.samples[i], to_pcm16(test_sample(i))) << i;
  // The flush also moves the stage on from recording, without a separate call to set_stage.
  EXPECT_EQ(Sidecar::read(json)->stage, Stage::transcribing);
  // After the flush the writer is gone: more samples are dropped, a second flush only rewrites.
  j->append_samples(chunk(0, 100));
  j->flush_current();
  EXPECT_EQ(read_wav(wav).samples.size(), 1600u);

  j->set_stage(id, Stage::finishing, "the words");
  // An absent text means keep the words already stored, not erase them, so a change of stage
  // cannot lose them.
  j->set_stage(id, Stage::finishing, std::nullopt);
  EXPECT_EQ(Sidecar::read(json)->text, "the words");

  // Finishing stands for a delivered take: both files go, there is no current entry, and nothing
  // is offered back.
  j->finish_current();
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(json));
  EXPECT_FALSE(j->current_id());
  EXPECT_TRUE(j->list_interrupted().empty());
}

// Appending hands samples to a background writer, while the header's size is renewed only after
// 500 ms on the manual clock. The test tells the two apart by moving that clock between chunks.
TEST_F(JournalTest, HeaderIsRefreshedWhileRecording) {
  auto j = open();
  j->begin(clock.now());
  const fs::path wav = jdir() / (*j->current_id() + ".wav");
  auto wait_for_size = [&](std::uint32_t bytes) {
    // Polls for up to about 5 seconds of real time, since the manual clock says nothing about when
    // the writer thread gets to run. The last size read is returned even on a timeout, so the
    // failure message shows it.
    for (int i = 0; i < 500 && read_wav(wav).data_size < bytes; ++i) std::this_thread::sleep_for(10ms);
    return read_wav(wav).data_size;
  };
  // The writer runs on its own thread; the sizes arrive without a flush once 500 ms have passed.
  clock.advance(600ms);
  // The clock has to move before this call, so that the refresh is already due when the chunk is
  // handled. The 800 samples are 1600 bytes, or 50 ms of audio.
  j->append_samples(chunk(0, 800));
  EXPECT_EQ(wait_for_size(1600), 1600u);
  EXPECT_EQ(wav_duration_ms(wav), 50u);
  // No time passed: the next chunk is written but not yet counted.
  j->append_samples(chunk(800, 800));
  // Gives the writer real time to handle the chunk, so that a header renewed too early could show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_wav(wav).data_size, 1600u);
  clock.advance(500ms);
  j->append_samples(chunk(1600, 800));
  // The refresh counts the chunk held back before as well: 3 chunks of 800 samples are 4800 bytes.
  EXPECT_EQ(wait_for_size(4800), 4800u);
  j->append_samples(chunk(2400, 100));
  j->take_current();
  // Taking the entry brings the header up to date without waiting for the clock: 2500 samples are
  // 5000 bytes.
  EXPECT_EQ(read_wav(wav).data_size, 5000u);
}

TEST_F(JournalTest, TakenEntryIsOfferedBackThenDiscarded) {
  auto j = open();
  j->begin(clock.now());
  j->append_samples(chunk(0, 16000));
  // Unlike finish_current, this keeps the files and makes the entry available to list_interrupted
  // in the same run.
  const auto id = j->take_current();
  ASSERT_TRUE(id);
  EXPECT_FALSE(j->current_id());
  const auto listed = j->list_interrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *id);
  EXPECT_EQ(listed[0].duration_ms, 1000u);
  EXPECT_TRUE(listed[0].has_audio);
  // Compares the whole JSON text, so key order, the explicit null and the derived fields are fixed
  // too.
  EXPECT_EQ(listed[0].to_json().dump(), R"({"id":")" + *id +
                                             R"(","started_at":1750000000,"stage":"recording","text":null,"duration_ms":1000,"has_audio":true,"damaged":false})");
  auto wav = j->find_interrupted(*id);
  ASSERT_TRUE(wav);
  EXPECT_EQ(*wav, jdir() / (*id + ".wav"));

  ASSERT_TRUE(j->discard(*id));
  // A discarded id gets the answer about missing audio, not the one for an id the journal never
  // knew.
  EXPECT_EQ(j->find_interrupted(*id).error(), "that dictation kept no audio");
  EXPECT_TRUE(j->list_interrupted().empty());
}

// A malformed id gets its own error, distinct from the one for a well-formed id that the journal
// does not know.
TEST_F(JournalTest, OutsideIdsAreCheckedBeforeAnyPath) {
  auto j = open();
  for (const std::string& bad : {std::string(65, '1'), std::string(), std::string("../x"), std::string("a.wav")}) {
    EXPECT_EQ(j->find_interrupted(bad).error(), "that is not a dictation id") << bad;
    EXPECT_EQ(j->discard(bad).error(), "that is not a dictation id") << bad;
  }
  // The id is well formed and the file holds words, so it can be turned down only because this run
  // never learned of the entry.
  write_text(jdir() / "1700000000-0001.json", R"({"id":"1700000000-0001","started_at":1700000000,"stage":"recording","text":"late"})");
  EXPECT_EQ(j->find_interrupted("1700000000-0001").error(), "there is no interrupted dictation with that id");
  EXPECT_EQ(j->discard("1700000000-0001").error(), "there is no interrupted dictation with that id");
  // Written after start-up and never taken: not offered, and the folder is not read for it.
  EXPECT_TRUE(j->list_interrupted().empty());
  EXPECT_TRUE(fs::exists(jdir() / "1700000000-0001.json"));
}

TEST_F(JournalTest, EntriesLeftBehindAreFoundAtTheNextStart) {
  {
    // The journal is released at the end of this block, so the later open acts as the next start
    // on the same folder.
    auto j = open();
    j->begin(clock.now());
    j->append_samples(chunk(0, 1600));
    const std::string first = *j->current_id();
    clock.advance(1s);
    // Sets the second take's wall time one second later, which gives it another id and makes the
    // newest-first order certain.
    clock.set_wall(Clock::Wall(std::chrono::seconds(1'750'000'001)));
    // A new take while the first is still open: the first's files stay, unlisted in this run.
    j->begin(clock.now());
    EXPECT_NE(*j->current_id(), first);
    EXPECT_TRUE(j->list_interrupted().empty());
    // Beginning a new take also completes the older one's header: 1600 samples, 3200 bytes.
    EXPECT_EQ(read_wav(jdir() / (first + ".wav")).data_size, 3200u);
    j->append_samples(chunk(0, 3200));
    j->flush_current();
    j->set_stage(*j->current_id(), Stage::finishing, "second take");
  }
  // Must be in place before the journal opens, because the warning is logged during opening.
  shortcut::testing::LogCapture logs{std::string(kTarget)};
  auto next = open();
  const auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warn [journal] 2 dictation(s) from the last run were interrupted"),
            lines.end());
  const auto listed = next->list_interrupted();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].started_at, 1'750'000'001);  // newest first
  EXPECT_EQ(listed[0].stage, Stage::finishing);
  EXPECT_EQ(listed[0].text, "second take");
  // 3200 samples at 16 per millisecond are 200 ms; the first take's 1600 give 100.
  EXPECT_EQ(listed[0].duration_ms, 200u);
  EXPECT_EQ(listed[1].started_at, 1'750'000'000);
  EXPECT_EQ(listed[1].duration_ms, 100u);
}

// The clock stands still, so both takes would be named 1750000000-0000. The second gets "-2"
// added, and finishing it must remove its own files only.
TEST_F(JournalTest, SameIdTwiceNeverTruncatesTheOlderEntry) {
  auto j = open();
  const auto began = clock.now();
  j->begin(began);
  const std::string first = *j->current_id();
  j->append_samples(chunk(0, 1600));
  ASSERT_TRUE(j->take_current());
  // Same second, same elapsed time: the same id would come out.
  j->begin(began);
  const std::string second = *j->current_id();
  EXPECT_EQ(second, first + "-2");
  j->finish_current();
  EXPECT_EQ(read_wav(jdir() / (first + ".wav")).data_size, 3200u);
  EXPECT_EQ(j->list_interrupted().size(), 1u);
}

// A part file holds a take's words: one left by an interrupted write goes at the next start, and
// one beside an entry goes with the entry.
TEST_F(JournalTest, PartFilesNeverOutliveTheirEntry) {
  fs::create_directories(jdir());
  // A start removes this file, words included, but keeps the recording beside it, which is then
  // listed without a sidecar.
  write_text(jdir() / "1740000000-0001.json.part", sidecar_text("1740000000-0001", "left behind"));
  write_text(jdir() / "1740000000-0001.wav", wav_of(16000));
  auto j = open();
  EXPECT_FALSE(fs::exists(jdir() / "1740000000-0001.json.part"));
  EXPECT_EQ(j->list_interrupted().size(), 1u);  // the audio is still offered
  // Planted after the start-up cleaning, so only the discard can remove it. The empty folder
  // afterwards shows that the audio went as well.
  write_text(jdir() / "1740000000-0001.json.part", sidecar_text("1740000000-0001", "again"));
  ASSERT_TRUE(j->discard("1740000000-0001"));
  EXPECT_TRUE(fs::is_empty(jdir()));

  j->begin(clock.now());
  const std::string id = *j->current_id();
  write_text(jdir() / (id + ".json.part"), sidecar_text(id, "half written"));
  // Finishing has to clear a part file just as a discard does, though it takes the other way out
  // of an entry's life.
  j->finish_current();
  EXPECT_TRUE(fs::is_empty(jdir()));
}

// The id can be foretold because the wall second is pinned and no time has elapsed. With the
// sidecar refused, no audio file may stay behind either.
TEST_F(JournalTest, SidecarThatCannotBeWrittenOpensNoEntry) {
  auto j = open();
  // A folder where the part file would go makes the sidecar write fail.
  fs::create_directory(jdir() / "1750000000-0000.json.part");
  j->begin(clock.now());
  EXPECT_FALSE(j->current_id());
  EXPECT_FALSE(fs::exists(jdir() / "1750000000-0000.wav"));
  // With no entry open, the calls of a normal take must still be accepted and do nothing, so a
  // caller need not check whether begin worked.
  j->append_samples(chunk(0, 10));
  j->flush_current();
  j->finish_current();
  EXPECT_FALSE(j->take_current());
}

TEST_F(JournalTest, UnwritableAppDataFolderFailsToOpen) {
  // An ordinary file in place of the folder makes creating anything below it fail, even for a user
  // whom permission bits would not stop.
  write_text(dir / "file", "");
  auto j = Journal::open(dir / "file", clock);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "Failed to open the dictation journal");
}

// The expected form of one scan result. The default start of 5 matches the time most scan cases
// write into their sidecars.
struct Listed {
  std::string id;
  // Absent when there is no usable audio, which is different from a duration of zero.
  std::optional<std::uint64_t> duration_ms;
  bool has_audio;
  std::optional<std::string> text;
  std::int64_t started_at = 5;
  bool damaged = false;  // listed by its audio because the sidecar could not be used
};

struct ScanCase {
  std::string name;
  // name, content; a file of blanks is made only when the case runs, not in every process of the
  // suite binary that registers the cases
  struct File {
    std::string name, content;
    // When above zero, the file is filled with this many spaces and the content is ignored.
    std::size_t blanks = 0;
  };
  std::vector<File> files;
  std::vector<Listed> listed;  // in listed order
};

// Takes the text as raw JSON, so a case can pass null or a string with its own quotes. The id is
// free to differ from the file's name.
std::string sidecar_json(const std::string& id, std::int64_t at, const std::string& text_json) {
  return R"({"id":")" + id + R"(","started_at":)" + std::to_string(at) + R"(,"stage":"recording","text":)" +
         text_json + "}";
}

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// Scans a bare folder without opening a journal, so start-up cleaning plays no part in the result.
TEST_P(ScanTest, ListsWhatCanBeOfferedBack) {
  TempDir dir;
  // Writes all files before their times are set, since writing later would replace the fixed time.
  for (const auto& f : GetParam().files) write_text(dir / f.name, f.blanks > 0 ? std::string(f.blanks, ' ') : f.content);
  // A file's time stands in for the start of an entry whose name holds none.
  for (const auto& e : fs::directory_iterator(dir.path()))
    fs::last_write_time(e.path(), fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(77s)));
  const auto found = Journal::scan_dir(dir.path());
  const auto& want = GetParam().listed;
  // A different count has to end the test here, as the loop indexes both lists with the same
  // number.
  ASSERT_EQ(found.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(found[i].id, want[i].id);
    EXPECT_EQ(found[i].duration_ms, want[i].duration_ms);
    EXPECT_EQ(found[i].has_audio, want[i].has_audio);
    EXPECT_EQ(found[i].text, want[i].text);
    EXPECT_EQ(found[i].started_at, want[i].started_at);
    // Damage is checked on sound entries too, so a good sidecar wrongly reported as damaged fails
    // the case.
    EXPECT_EQ(found[i].damage.has_value(), want[i].damaged);
    if (want[i].damaged) {
      // With no usable sidecar to name a stage, the entry falls back to recording.
      EXPECT_EQ(found[i].stage, Stage::recording);
    }
  }
}

// An entry needs words or playable audio to be listed. Duration follows the samples really
// present: a header claiming 16000 over a file holding 8000 gives 500 ms. Audio with an unusable
// sidecar starts at the seconds in its name, 1700000003 for "1700000003-0001", or at the file's
// time, 77, for "other". The blank sidecar of 17u << 20 bytes, 17 MiB, stands for one that is too
// large. In the mismatched pair, e1.json is dropped for naming e2, while e2.wav is still offered.
INSTANTIATE_TEST_SUITE_P(
    Folders, ScanTest,
    ::testing::Values(
        ScanCase{"blank_text_and_empty_wav_not_listed",
                 {{"e1.json", sidecar_json("e1", 5, R"("   ")")}, {"e1.wav", wav_of(0)}},
                 {}},
        ScanCase{"words_without_wav_listed", {{"e1.json", sidecar_json("e1", 5, R"("hello")")}},
                 {{"e1", std::nullopt, false, "hello"}}},
        ScanCase{"unreadable_header", {{"e1.json", sidecar_json("e1", 5, "null")}, {"e1.wav", "RIFFjunk"}}, {}},
        ScanCase{"unreadable_header_with_words",
                 {{"e1.json", sidecar_json("e1", 5, R"("hi")")}, {"e1.wav", "RIFFjunk"}},
                 {{"e1", std::nullopt, false, "hi"}}},
        ScanCase{"zero_sample_rate", {{"e1.json", sidecar_json("e1", 5, R"("hi")")}, {"e1.wav", wav_of(16000, 0)}},
                 {{"e1", std::nullopt, false, "hi"}}},
        ScanCase{"audio_duration", {{"e1.json", sidecar_json("e1", 5, "null")}, {"e1.wav", wav_of(24000)}},
                 {{"e1", 1500u, true, std::nullopt}}},
        ScanCase{"header_claims_more_than_the_file",
                 {{"e1.json", sidecar_json("e1", 5, "null")}, {"e1.wav", wav_of(16000).substr(0, 44 + 8000 * 2)}},
                 {{"e1", 500u, true, std::nullopt}}},
        // The audio outlives its sidecar: damaged, missing, naming another entry or too large.
        ScanCase{"bad_sidecars_list_their_audio_as_damaged",
                 {{"1700000003-0001.json", R"({"id":"1700000003-0001","started_at":1.5,"stage":"recording"})"},
                  {"1700000003-0001.wav", wav_of(16000)},
                  {"1700000002-0001.json", R"({"id":"1700000002-0001","started_at":"5","stage":"recording"})"},
                  {"1700000002-0001.wav", wav_of(8000)},
                  {"1700000001-0001.json", ""},
                  {"1700000001-0001.wav", wav_of(4000)},
                  {"other.json", "", 17u << 20},
                  {"other.wav", wav_of(1600)},
                  {"nowords.json", "{"}},
                 {{"1700000003-0001", 1000u, true, std::nullopt, 1700000003, true},
                  {"1700000002-0001", 500u, true, std::nullopt, 1700000002, true},
                  {"1700000001-0001", 250u, true, std::nullopt, 1700000001, true},
                  {"other", 100u, true, std::nullopt, 77, true}}},
        ScanCase{"audio_without_sidecar_listed_as_damaged",
                 {{"1700000009-0042.wav", wav_of(3200)}, {"empty.wav", wav_of(0)}, {"e.1.wav", wav_of(3200)}},
                 {{"1700000009-0042", 200u, true, std::nullopt, 1700000009, true}}},
        ScanCase{"part_files_and_dot_names_ignored",
                 {{"e1.json.part", sidecar_json("e1", 5, R"("x")")}, {".json", sidecar_json("", 5, R"("x")")}},
                 {}},
        ScanCase{"id_other_than_stem_lists_only_the_audio_by_its_own_name",
                 {{"e1.json", sidecar_json("e2", 5, R"("x")")}, {"e2.wav", wav_of(16000)}},
                 {{"e2", 1000u, true, std::nullopt, 77, true}}},
        ScanCase{"invalid_id_skipped", {{"e.1.json", sidecar_json("e.1", 5, R"("x")")}}, {}},
        ScanCase{"newest_first",
                 {{"a.json", sidecar_json("a", 5, R"("x")")},
                  {"b.json", sidecar_json("b", -7, R"("x")")},
                  {"c.json", sidecar_json("c", 90, R"("x")")}},
                 {{"c", std::nullopt, false, "x", 90}, {"a", std::nullopt, false, "x", 5},
                  {"b", std::nullopt, false, "x", -7}}}),
    [](const auto& info) { return info.param.name; });

// A folder that was never created means nothing to offer, not an error.
TEST(Scan, MissingFolderIsEmpty) { EXPECT_TRUE(Journal::scan_dir("/nonexistent/dictation-journal").empty()); }

}  // namespace
}  // namespace src_dictation_journal_journal_test
}  // namespace vorsaline::dictation_journal
