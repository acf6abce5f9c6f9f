/*
 * Checks how model files already on disk become registry rows, both from the app's models folder
 * and from a Hugging Face hub cache. The tests build real folder trees in a temporary directory,
 * run discover_models_dir or discover_hf_cache over them and inspect the rows by id. Several start
 * from a registry filled from the catalog, because discovery adds to existing rows and must
 * recognise files the catalog knows. The cache tests share a fixture that lays out refs, blobs and
 * snapshots, and they also check that links leading out of the cache give no rows.
 */
#include "src/managers/model/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/catalog/catalog.h"
#include "src/managers/model/hf_cache.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::models {
namespace src_managers_model_discovery_test {
namespace {
namespace fs = std::filesystem;
using testing::model_fixture;
using testing::write_text;

// Two different commit names of 40 hex digits, the form a ref must hold to be followed.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

// Gives the state that discovery meets after the catalog is loaded: one row per entry, keyed by
// its id.
Registry seeded() {
  Registry r;
  for (const auto& e : catalog::catalog_entries()) r.emplace(e.id, catalog_model_info(e, e.default_file(), {}));
  return r;
}

TEST(DiscoveryTest, ModelsFolderWithRealBrokenAndOddFiles) {
  testing::TempDir dir;
  fs::path m = dir / "models";
  fs::create_directories(m);
  fs::copy_file(model_fixture("whisper_named"), m / "named.gguf");
  fs::copy_file(model_fixture("whisper_unnamed"), m / "My_Model.gguf");
  fs::copy_file(model_fixture("llama"), m / "llama.gguf");
  write_text(m / "broken.gguf", "GGUF\x03\0\0\0garbage");
  // The number after the key is 2^63 - 1, standing where the length of the name string belongs,
  // with no such bytes behind it. A reader that allocated or skipped by it without comparing it
  // with the file size would fail here.
  write_text(m / "hostile.gguf", testing::GgufBytes(1).key("general.name", 8).u64(~0ull >> 1).bytes());
  write_text(m / "model.bin", "legacy");
  // The content is no model at all; the row comes from the file name, which matches a known quant
  // in the catalog.
  write_text(m / "whisper-small-Q4_K_M.gguf", "not read");
  write_text(m / "whisper-small-Q8_0.gguf", "default file, known by name");
  write_text(m / ".x.gguf", "hidden");
  write_text(m / "a.gg", "short");
  write_text(m / "notes.txt", "text");
  fs::create_directories(m / "dir.gguf");
  fs::create_symlink(model_fixture("whisper_named"), m / "linked.gguf");
  fs::create_symlink(m / "nowhere.gguf", m / "dangling.gguf");
  // Opening a pipe for reading blocks until a writer appears, so discovery would hang here if it
  // did not check the file type first.
  ASSERT_EQ(mkfifo((m / "pipe.gguf").c_str(), 0600), 0);
  Registry r = seeded();
  // Later counts are relative to this, so they hold whatever the size of the catalog.
  std::size_t before = r.size();
  ASSERT_TRUE(discover_models_dir(m, r));

  const auto& named = r.at("named");
  EXPECT_EQ(named.name, "Fancy ASR");
  EXPECT_EQ(named.description, "Not officially supported");
  EXPECT_EQ(named.supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(named.supports_language_selection && named.supports_streaming && named.supports_translation);
  EXPECT_FALSE(named.supports_language_detection);
  EXPECT_TRUE(named.is_custom && named.is_downloaded);
  EXPECT_TRUE(std::holds_alternative<LocalSource>(named.source));
  EXPECT_EQ(r.at("My_Model").name, "My Model");
  EXPECT_EQ(r.at("linked").name, "Fancy ASR");
  EXPECT_EQ(r.at("llama").name, "Llama Thing");  // any architecture is accepted in the models folder
  // Metadata that cannot be read does not drop the file: its name is derived from the stem and the
  // language list stays empty.
  EXPECT_EQ(r.at("broken").name, "Broken");
  EXPECT_EQ(r.at("hostile").name, "Hostile");
  EXPECT_TRUE(r.at("hostile").supported_languages.empty());
  const auto& bin = r.at("model");
  EXPECT_EQ(bin.filename, "model.bin");
  EXPECT_FALSE(bin.supports_streaming || bin.supports_translation || bin.supports_language_detection);
  // A catalog quant gets the catalog id instead of its stem and takes its display name from the
  // model, with the quant in brackets.
  const auto& quant = r.at("keffa-computer/whisper-small-gguf/whisper-small-Q4_K_M.gguf");
  EXPECT_EQ(quant.name, "Whisper Small (Q4_K_M)");
  EXPECT_TRUE(quant.is_downloaded);
  // This is the default file, which the seeded row already stands for, so no second row under its
  // stem may appear.
  EXPECT_FALSE(r.contains("whisper-small-Q8_0"));
  for (auto skipped : {".x", "a", "notes", "dir", "dangling", "pipe"}) EXPECT_FALSE(r.contains(skipped)) << skipped;
  // The eight new rows are named, My_Model, llama, broken, hostile, model, linked and the Q4_K_M
  // quant.
  EXPECT_EQ(r.size(), before + 8);

  Registry again = r;
  ASSERT_TRUE(discover_models_dir(m, again));
  EXPECT_EQ(again.size(), r.size());  // only adds, never duplicates
}

TEST(DiscoveryTest, SameStemTwiceAndMissingOrUnlistableFolder) {
  testing::TempDir dir;
  write_text(dir / "x.bin", "a");
  write_text(dir / "x.gguf", "b");
  Registry r;
  ASSERT_TRUE(discover_models_dir(dir.path(), r));
  ASSERT_EQ(r.size(), 1u);
  // Both files want the id "x" and only one can have it. Directory order is not specified, so
  // either may win.
  EXPECT_TRUE(r.at("x").filename == "x.bin" || r.at("x").filename == "x.gguf");
  // A folder that does not exist counts as having no models, while a path that exists but cannot
  // be listed is an error.
  EXPECT_TRUE(discover_models_dir(dir / "absent", r));
  write_text(dir / "file", "");
  EXPECT_FALSE(discover_models_dir(dir / "file", r));
}

TEST(DiscoveryTest, OnnxModelFoldersBecomeCustomRowsOfTheirEngine) {
  testing::TempDir dir;
  fs::path m = dir.path();
  // The set of files inside decides the engine; the folder name becomes the row's id. Plain and
  // int8 parts may be mixed, as in canary-1b. An empty engine means that no row is expected:
  // half-parakeet lacks its encoder and decoder, and parakeet.extracting is refused for its suffix
  // although its files are complete.
  struct Case {
    std::string folder;
    std::vector<std::string> files;
    std::optional<EngineType> engine;
  } cases[] = {
      {"parakeet-v3", {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}, EngineType::Parakeet},
      {"canary-1b", {"nemo128.onnx", "encoder-model.onnx", "decoder-model.int8.onnx", "vocab.txt"}, EngineType::Canary},
      {"moonshine-base", {"encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}, EngineType::Moonshine},
      {"moonshine-stream",
       {"frontend.ort", "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json", "tokenizer.bin"},
       EngineType::MoonshineStreaming},
      {"sense-voice", {"model.int8.onnx", "tokens.txt"}, EngineType::SenseVoice},
      {"giga-am-v3-int8", {"model.int8.onnx", "vocab.txt"}, EngineType::GigaAM},
      {"cohere-asr", {"onnx/cohere-encoder.int8.onnx", "onnx/cohere-decoder.int4.onnx", "tokens.txt"}, EngineType::Cohere},
      {"half-parakeet", {"nemo128.onnx", "vocab.txt"}, std::nullopt},
      {"photos", {"a.jpg"}, std::nullopt},
      {"parakeet.extracting", {"nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}, std::nullopt},
  };
  for (const auto& c : cases)
    for (const auto& f : c.files) write_text(m / c.folder / f, std::string(1000, 'w'));
  Registry r;
  ASSERT_TRUE(discover_models_dir(m, r));
  for (const auto& c : cases) {
    EXPECT_EQ(r.contains(c.folder), c.engine.has_value()) << c.folder;
    // Rejected folders have no row to look at, and at() would throw for an expected row that is
    // missing, hiding the remaining cases.
    if (!c.engine || !r.contains(c.folder)) continue;
    const auto& row = r.at(c.folder);
    EXPECT_EQ(row.engine_type, *c.engine) << c.folder;
    EXPECT_TRUE(row.is_directory && row.is_custom && row.is_downloaded);
    EXPECT_EQ(row.filename, c.folder);
  }
  EXPECT_EQ(r.at("giga-am-v3-int8").name, "Giga Am V3 Int8");
}

// Runs of dashes, underscores and spaces become one space, with none left at the ends. The first
// letter of each word is raised beyond ASCII too, and may grow: "ß" turns into "SS".
TEST(DiscoveryTest, DisplayNames) {
  EXPECT_EQ(display_name_from_stem("my-model_v2"), "My Model V2");
  EXPECT_EQ(display_name_from_stem("ggml-small"), "Ggml Small");
  EXPECT_EQ(display_name_from_stem("__a  b--"), "A B");
  EXPECT_EQ(display_name_from_stem("ßig-émile"), "SSig Émile");
}

// Each test gets a new object and so an empty temporary directory. The hub root inside it does not
// exist until something is written there.
class HubCacheTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "hub"; }
  fs::path repo(std::string_view id) const { return root() / hf_repo_folder_name(id); }
  // A repository as the hub client lays it out: the snapshot file is a link to its blob.
  void add(std::string_view id, std::string_view ref, const std::string& commit, std::string_view file,
           const fs::path& source, std::string_view ref_text = {}) {
    fs::path r = repo(id);
    // The ref normally holds the bare commit; ref_text replaces it for refs with white space
    // around the commit.
    write_text(r / "refs" / ref, ref_text.empty() ? commit : ref_text);
    fs::create_directories(r / "blobs");
    fs::copy_file(source, r / "blobs" / file, fs::copy_options::overwrite_existing);
    fs::create_directories(r / "snapshots" / commit);
    // The target is relative to the folder of the link, so two steps up from snapshots/<commit>
    // reach the repository, and then its blobs. Creating a link that exists throws, so add a file
    // name once per repository and commit.
    fs::create_symlink(fs::path("../../blobs") / file, r / "snapshots" / commit / file);
  }
  testing::TempDir dir_;
};

TEST_F(HubCacheTest, RowsFromSnapshots) {
  add("org/asr", "main", kCommit, "asr-f16.gguf", model_fixture("whisper_named"), kCommit + "\n");
  add("org/asr", "main", kCommit, "plain.gguf", model_fixture("whisper_unnamed"), kCommit + "\n");
  // The models folder takes this architecture, but in the shared cache, where unrelated models
  // also live, it gives no row.
  add("org/llm", "main", kCommit, "llm.gguf", model_fixture("llama"));
  add("org/tagged", "v1.0", kOther, "tagged.gguf.gguf", model_fixture("whisper_unnamed"));
  add("keffa-computer/whisper-small-gguf", "main", kCommit, "whisper-small-Q4_K_M.gguf", model_fixture("llama"));
  add("keffa-computer/whisper-small-gguf", "main", kCommit, "whisper-small-Q8_0.gguf", model_fixture("llama"));
  // Neither of these may give a row: the first ref holds no commit, and the second folder is a
  // dataset rather than a model repository.
  write_text(root() / "models--broken" / "refs" / "main", "not a commit");
  write_text(root() / "datasets--x" / "refs" / "main", kCommit);
  Registry r = seeded();
  std::size_t before = r.size();
  discover_hf_cache(root(), r);

  const auto& asr = r.at("org/asr/asr-f16.gguf");
  EXPECT_EQ(asr.name, "Fancy ASR");
  EXPECT_EQ(asr.description, "From Hugging Face cache: org/asr");
  EXPECT_EQ(std::get<HuggingFaceSource>(asr.source).revision, "main");
  EXPECT_FALSE(asr.is_custom);
  EXPECT_TRUE(asr.supports_streaming);
  // Without a name in the metadata the stem is used as it is, not capitalised as in the models
  // folder. A doubled ".gguf" is removed completely, as the tagged file shows.
  EXPECT_EQ(r.at("org/asr/plain.gguf").name, "plain");
  const auto& tagged = r.at("org/tagged/tagged.gguf.gguf");
  EXPECT_EQ(tagged.name, "tagged");
  EXPECT_EQ(std::get<HuggingFaceSource>(tagged.source).revision, "v1.0");
  EXPECT_FALSE(r.contains("org/llm/llm.gguf"));
  EXPECT_EQ(r.at("keffa-computer/whisper-small-gguf/whisper-small-Q4_K_M.gguf").name, "Whisper Small (Q4_K_M)");
  // The four rows are asr-f16, plain, tagged and the Q4_K_M quant. The Q8_0 file has the id of a
  // seeded row, so it adds none.
  EXPECT_EQ(r.size(), before + 4);
}

TEST_F(HubCacheTest, RefsAndLinksNeverLeadOutsideTheCache) {
  // A model outside the cache that crafted refs, snapshot links or repository links point at.
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "snapshots" / kCommit);
  fs::copy_file(model_fixture("whisper_named"), outside / "secret.gguf");
  fs::copy_file(model_fixture("whisper_named"), outside / "snapshots" / kCommit / "secret.gguf");

  // Appended to the snapshots folder, this text would climb through the repository and the hub
  // root and arrive at the outside folder.
  write_text(repo("a/dots") / "refs" / "main", "../../../outside");
  fs::create_directories(repo("a/dots") / "snapshots");
  // Writing and removing a placeholder leaves an empty refs folder, so that the link can be made
  // in it.
  write_text(repo("a/linkref") / "refs" / "placeholder", "");
  fs::remove(repo("a/linkref") / "refs" / "placeholder");
  // The text is a proper commit, so the only thing wrong with this ref is that it is a link out of
  // the cache.
  write_text(outside / "ref", kCommit);
  fs::create_symlink(outside / "ref", repo("a/linkref") / "refs" / "main");
  fs::create_directories(repo("a/linkref") / "snapshots" / kCommit);
  fs::create_symlink(outside / "secret.gguf", repo("a/linkref") / "snapshots" / kCommit / "secret.gguf");
  // Here the ref is a regular file with a proper commit, which leaves the snapshot link as the
  // sole reason to refuse. Links as such are normal in a snapshot; what counts is where they end.
  write_text(repo("a/linkfile") / "refs" / "main", kCommit);
  fs::create_directories(repo("a/linkfile") / "snapshots" / kCommit);
  fs::create_symlink(outside / "secret.gguf", repo("a/linkfile") / "snapshots" / kCommit / "secret.gguf");
  fs::create_directories(root());
  fs::create_symlink(outside, repo("a/linkrepo"));
  fs::create_symlink(outside / "snapshots", repo("a/linksnap"));

  Registry r;
  discover_hf_cache(root(), r);
  // The message is evaluated only when the check fails, so begin() is never read on an empty
  // registry.
  EXPECT_TRUE(r.empty()) << r.begin()->first;
  for (auto id : {"a/dots", "a/linkref", "a/linkfile", "a/linkrepo"})
    EXPECT_FALSE(find_in_hf_cache(root(), id, "main", "secret.gguf")) << id;
  EXPECT_FALSE(find_in_hf_cache(root(), "a/linkfile", "main", "../../../outside/secret.gguf"));
  EXPECT_FALSE(find_in_hf_cache(root(), "a/linkfile", "../../../outside/ref", "secret.gguf"));
  EXPECT_FALSE(hf_repo_dir(root(), "a/linkrepo"));  // a repository folder linked elsewhere
  EXPECT_EQ(hf_repo_dir(root(), "../x"), root() / "models--..--x");  // a name, not a path
}

TEST_F(HubCacheTest, FindTrimsTheRefAndNeedsTheSnapshotFile) {
  add("org/asr", "main", kCommit, "m.gguf", model_fixture("whisper_named"), "  " + kCommit + "\n");
  // The spaces and line break around the commit are trimmed before it is used as a folder name.
  // The result is the path of the snapshot link, not of the blob behind it.
  EXPECT_EQ(find_in_hf_cache(root(), "org/asr", "main", "m.gguf"), repo("org/asr") / "snapshots" / kCommit / "m.gguf");
  EXPECT_FALSE(find_in_hf_cache(root(), "org/asr", "main", "other.gguf"));
  EXPECT_FALSE(find_in_hf_cache(root(), "org/asr", "v2", "m.gguf"));
  EXPECT_FALSE(find_in_hf_cache(root(), "org/none", "main", "m.gguf"));
  Registry r;
  // A cache folder that is absent and a cache location that is not known at all both leave the
  // registry unchanged.
  discover_hf_cache(dir_ / "no-cache", r);
  discover_hf_cache(std::nullopt, r);
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace src_managers_model_discovery_test
}  // namespace vorsaline::models
