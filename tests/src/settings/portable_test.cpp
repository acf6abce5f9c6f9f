/*
 * Checks how a marker file beside the executable moves the application's data into a Data folder
 * next to it, and where the data goes otherwise. Most tests lay out a temporary folder, run the
 * decision through decide() and compare the folder returned, the text on stderr and the state of
 * the disk. The decision can also set HF_HOME for the whole process, so the fixture clears and
 * restores it around each test.
 */
#include "src/settings/portable.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::portable {
namespace src_settings_portable_test {
namespace {
namespace fs = std::filesystem;

class PortableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("HF_HOME");
    // Unset is kept apart from set but blank, so TearDown can bring back exactly what was there.
    saved_hf_ = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv("HF_HOME");
  }
  void TearDown() override {
    if (saved_hf_) setenv("HF_HOME", saved_hf_->c_str(), 1);
    else unsetenv("HF_HOME");
  }
  // No file is made at this path; the tests depend only on the folder it names.
  fs::path exe() const { return dir_ / "vorsaline"; }
  void write_marker(std::string_view text) { ASSERT_TRUE(write_file_atomic(dir_ / "portable", text, 0644)); }
  std::string marker() const { return read_file(dir_ / "portable").value_or("<unreadable>"); }

  // Runs the decision, capturing what it prints.
  std::optional<fs::path> decide(std::string& printed) {
    ::testing::internal::CaptureStderr();
    auto dir = compute_portable_dir(exe());
    printed = ::testing::internal::GetCapturedStderr();
    return dir;
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_hf_;
};

TEST_F(PortableTest, NoMarkerIsNormalMode) {
  std::string printed;
  EXPECT_EQ(decide(printed), std::nullopt);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(std::getenv("HF_HOME"), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "Data"));
}

TEST_F(PortableTest, MagicMarkerCreatesTheDataFolder) {
  // Blanks and a newline around the magic text are accepted, and the last check shows that such a
  // marker isn't rewritten in its bare form.
  write_marker("  Keffa Portable Mode\n");
  std::string printed;
  auto dir = decide(printed);
  ASSERT_EQ(dir, dir_ / "Data");
  EXPECT_TRUE(fs::is_directory(dir_ / "Data"));
  ASSERT_NE(std::getenv("HF_HOME"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("HF_HOME")), dir_ / "Data" / "huggingface");
  EXPECT_EQ(printed, "[portable] data dir: " + (dir_ / "Data").string() + "\n[portable] Hugging Face home: " +
                         (dir_ / "Data" / "huggingface").string() + "\n");
  EXPECT_EQ(marker(), "  Keffa Portable Mode\n");
}

TEST_F(PortableTest, LegacyMarkerCountsOnlyBesideAnExistingDataFolder) {
  write_marker("");
  std::string printed;
  EXPECT_EQ(decide(printed), std::nullopt);
  EXPECT_EQ(marker(), "");
  EXPECT_EQ(printed, "");

  // The same marker counts now and is rewritten with the magic text, so a later start no longer
  // depends on the Data folder being there already.
  fs::create_directory(dir_ / "Data");
  EXPECT_EQ(decide(printed), dir_ / "Data");
  EXPECT_EQ(marker(), "Keffa Portable Mode");
  EXPECT_TRUE(printed.starts_with("[portable] upgrading legacy empty marker to magic string\n[portable] data dir: "));
}

TEST_F(PortableTest, DataFolderThatCannotBeMadeIsNormalModeSilently) {
  write_marker("Keffa Portable Mode");
  // Data names a place under a regular file: it cannot be created, not even by root.
  ASSERT_TRUE(write_file_atomic(dir_ / "blocker", "x"));
  fs::create_symlink(dir_ / "blocker" / "data", dir_ / "Data");
  std::string printed;
  auto dir = decide(printed);
  EXPECT_EQ(dir, std::nullopt);
  EXPECT_EQ(printed, "");
}

TEST_F(PortableTest, AppDataFolderOutsidePortableMode) {
  // This test process never ran init_portable_marker, so reading gives absent without blocking.
  EXPECT_EQ(portable_data_dir(), std::nullopt);
  // The fixture looks after HF_HOME alone, so this test saves and restores XDG_DATA_HOME itself.
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(*app_data_dir(), fs::path("/tmp/xdg-data/com.tollmere.vorsaline"));
  // A relative value is treated as if it were unset, so the path falls back to .local/share.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_TRUE(app_data_dir()->string().ends_with("/.local/share/com.tollmere.vorsaline"));
  if (keep) setenv("XDG_DATA_HOME", keep->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace src_settings_portable_test
}  // namespace vorsaline::portable
