// Model loading: the error matrix over real files (each failure gives its status and message,
// leaves no model and frees everything), a good load and the model and device getters.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace engine_core_load_test {
namespace {

using engine_test::LogCapture;
using vorsaline::testing::fixture_path;

std::string model(const char* name) { return fixture_path(std::string("engine/") + name + ".gguf").string(); }

// Binary mode keeps the bytes unchanged on every platform. A file that can't be opened gives an
// empty vector and no error.
std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length is passed separately because the data may contain zero bytes. The stream closes on
// return, so the file can be loaded straight afterwards.
void write_bytes(const std::filesystem::path& path, const char* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(data, static_cast<std::streamsize>(n));
}

TEST(Load, ErrorMatrixGivesStatusAndMessage) {
  vorsaline::testing::TempDir dir;
  // One byte short of the four-byte magic, so the loader can't even tell the format.
  write_bytes(dir / "three.bin", "GGU", 3);
  // The first four bytes send this file to the whisper-bin reader, which then finds only 32 bytes
  // where its header fields should be.
  write_bytes(dir / "legacy.bin", "lmggGGUF garbage, too short a header", 36);
  // As long as a full GGUF header, with the magic, version 3 and two zero counts, so the wrong
  // fourth letter is the only thing to complain about.
  write_bytes(dir / "magic.bin", "GGUX\3\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);
  const struct {
    std::string path;
    int status;
    std::string message;  // an error line that must appear, "" for none required
  } cases[] = {
      {(dir / "missing.gguf").string(), 3, ""},
      {(dir / "three.bin").string(), 4, "transcribe_model_load_file: short read on file magic for " + (dir / "three.bin").string()},
      {(dir / "legacy.bin").string(), 4, "whisper-bin: short read on hparams"},
      {(dir / "magic.bin").string(), 4, "invalid magic"},
      {model("arch_uint"), 4, ""},
      {model("arch_missing"), 4, ""},
      {model("arch_capitalised"), 5, ""},
      {model("arch_unknown"), 5, ""},
      {model("arch_named_only"), 2, ""},
      {model("variant_number"), 4, ""},
      {model("toy_missing_n_in"), 4, "toy load: required KV \"stt.toy.n_in\" missing or wrong type"},
      {model("toy_n_in_wrong_type"), 4, "toy load: required KV \"stt.toy.n_in\" missing or wrong type"},
      {model("toy_int_languages"), 4, ""},
      {model("toy_flag_wrong_type"), 4, ""},
      {model("toy_q8_proj"), 4, "toy load: tensor \"toy.proj\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {model("toy_rank3_proj"), 4, "toy load: tensor \"toy.proj\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {model("toy_no_proj"), 4, "toy load: missing tensor \"toy.proj\""},
      {model("toy_variant_throw"), 8, "transcribe_model_load_file: caught backend exception: toy load blew up"},
      {model("toy_variant_oom"), 7, "transcribe_model_load_file: out of memory"},
      {model("toy_huge_header"), 4, "transcribe_model_load_file: file truncated or tensor sizes exceed file"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message logged by an earlier file can't satisfy a
    // later check.
    LogCapture capture;
    // The pointer starts as a non-null dummy, so the check below shows that a failed load clears
    // it and doesn't just leave it alone. It must not be dereferenced or freed.
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(engine_test::load_toy(c.path, &m), c.status) << c.path;
    EXPECT_EQ(m, nullptr) << c.path;
    if (!c.message.empty()) {
      EXPECT_TRUE(capture.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.path << " wants " << c.message;
    }
  }
  // The header of this file promises more tensor data than there is. Its small size confirms that
  // the refusal comes from comparing sizes and not from a large file.
  EXPECT_LT(std::filesystem::file_size(model("toy_huge_header")), 1024u);
}

TEST(Load, FileCutAtEverySectionBoundaryIsRefused) {
  const auto bytes = read_all(model("toy"));
  // The JSON file lists the byte offsets at which the parts of toy.gguf end: one number for each
  // header field, and a list for the key-values, the tensor descriptions and the tensor data. It
  // has to be kept in step with the model file.
  std::ifstream sections_file(fixture_path("engine/toy.sections.json"));
  const auto sections = nlohmann::json::parse(sections_file);
  std::vector<size_t> cuts = {0, 1, sections["magic"], sections["version"], sections["n_tensors"], sections["n_kv"],
                              sections["data_start"]};
  for (const auto& key : {"kv", "tensor_info", "tensor_data"})
    for (size_t end : sections[key]) cuts.push_back(end);
  vorsaline::testing::TempDir dir;
  for (size_t cut : cuts) {
    // Each boundary is tried with its neighbours, so that a check that is off by one shows up: a
    // boundary at 4 gives files of 3, 4 and 5 bytes. Zero has no left neighbour and is just tried
    // twice.
    for (size_t at : {cut, cut > 0 ? cut - 1 : 0, cut + 1}) {
      if (at >= bytes.size()) continue;  // the last data end is (nearly) the whole file
      const auto path = dir / ("cut_" + std::to_string(at) + ".gguf");
      write_bytes(path, bytes.data(), at);
      LogCapture capture;
      transcribe_model* m = nullptr;
      // All cuts give the same status, from the empty file to one that lacks only the end of its
      // tensor data.
      EXPECT_EQ(engine_test::load_toy(path.string(), &m), 4) << "cut at " << at;
      EXPECT_EQ(m, nullptr);
    }
  }
}

TEST(Load, LoadParamsAreChecked) {
  LogCapture capture;
  transcribe_model* m = nullptr;
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  // One value below the valid backends and, further down, one above them; both are refused as
  // invalid arguments before the file matters.
  p.backend = -1;
  EXPECT_EQ(engine_test::load_toy(model("toy"), &m, &p), 1);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request -1"));
  p.backend = 7;
  EXPECT_EQ(engine_test::load_toy(model("toy"), &m, &p), 1);
  // The backend is put back to a valid value first, so the record size is the only thing wrong in
  // the next call. A bad size has its own status, 14, and not the 1 of an invalid argument.
  p.backend = 0;
  p.struct_size = 16;
  EXPECT_EQ(engine_test::load_toy(model("toy"), &m, &p), 14);
  // Null for the result pointer and null for the path are both refused; null parameters are
  // allowed, as the last load in the registry test below shows by getting as far as the
  // architecture.
  EXPECT_EQ(transcribe_model_load_file(model("toy").c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), 1);
  EXPECT_EQ(m, nullptr);
}

TEST(Load, RealRegistryKnowsEveryFamily) {
  const char* names[] = {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                         "canary_qwen", "whisper", "moonshine", "moonshine_streaming", "sensevoice", "funasr_nano",
                         "gigaam", "granite_speech", "granite_speech_nar", "medasr", "moss", "sortformer"};
  // The equal count together with the lookups below shows that the registry holds these families
  // and no others. A new family therefore has to be added to this list too.
  ASSERT_EQ(transcribe::arch_registry().size(), std::size(names));
  for (const char* name : names) {
    const transcribe_arch_ops* ops = transcribe::find_arch(name);
    ASSERT_NE(ops, nullptr) << name;
    EXPECT_STREQ(ops->name, name);
    EXPECT_NE(ops->load, nullptr) << name;
  }
  // The lookup is case-sensitive, and a null name finds nothing instead of crashing.
  EXPECT_EQ(transcribe::find_arch("Parakeet"), nullptr);
  EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file(model("toy").c_str(), nullptr, &m), 5);  // "toy" is only the tests' family
}

TEST(Load, GoodFileGivesAModelWithItsMetadata) {
  LogCapture capture;
  transcribe_model* m = nullptr;
  ASSERT_EQ(engine_test::load_toy(model("toy"), &m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(transcribe_model_arch_string(m), "toy");
  EXPECT_STREQ(transcribe_model_variant_string(m), "tiny");
  EXPECT_STREQ(transcribe_model_backend(m), "cpu");
  // Exactly the string-typed keys of the file.
  const std::map<std::string, std::string> strings = {
      {"general.architecture", "toy"}, {"stt.variant", "tiny"}, {"general.name", "toy test model"}};
  // The whole map is compared, so a number or list key that slipped in as a string would fail
  // here, as would a missing key.
  EXPECT_EQ(m->string_kvs, strings);

  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(m, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.timestamps, 3);
  ASSERT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[0], "en");
  EXPECT_STREQ(caps.languages[1], "de");
  ASSERT_EQ(caps.n_translation_targets, 1);
  EXPECT_STREQ(caps.translation_targets[0], "de");
  // A record size that the library doesn't accept is refused with 14. The strings were checked
  // before this, while the record was still valid.
  caps.struct_size = 30;
  EXPECT_EQ(transcribe_model_get_capabilities(m, &caps), 14);
  // The size is still the bad 30 here, yet the status is 1: the null model is noticed before the
  // record size.
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), 1);

  EXPECT_EQ(transcribe_model_supports(m, 3), 1);
  // A feature that the model lacks and numbers outside the range, negative ones included, all
  // answer a plain 0.
  EXPECT_EQ(transcribe_model_supports(m, 4), 0);
  EXPECT_EQ(transcribe_model_supports(m, 64), 0);
  EXPECT_EQ(transcribe_model_supports(m, -1), 0);
  EXPECT_GE(m->load_us, 0);

  transcribe_device* device = transcribe_model_device(m);
  ASSERT_NE(device, nullptr);
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  // The device is queried while the model is still alive; the model is freed only after the last
  // check on it.
  ASSERT_EQ(transcribe_device_get_info(device, &info), 0);
  EXPECT_STREQ(info.backend, "cpu");
  EXPECT_EQ(info.type, TRANSCRIBE_DEVICE_CPU);
  transcribe_model_free(m);

  transcribe_model* no_variant = nullptr;
  // A missing variant is no error and reads as an empty string, whereas a variant of the wrong
  // type, variant_number in the matrix above, is refused with 4.
  ASSERT_EQ(engine_test::load_toy(model("toy_no_variant"), &no_variant), 0);
  EXPECT_STREQ(transcribe_model_variant_string(no_variant), "");
  transcribe_model_free(no_variant);

  // The string getters answer a null model with an empty string and not with null, so the result
  // can be printed or compared directly. Freeing null does nothing.
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend(nullptr), "");
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
  transcribe_model_free(nullptr);
}

TEST(Devices, RegistryListsTheCpuAndRefusesForeignHandles) {
  EXPECT_EQ(transcribe_init_backends_default(), 0);
  // Valid indices run from 0 to n - 1, so -1 and n are the nearest ones outside, and both must
  // give null. At least one device has to exist, because the code below uses device 0.
  const int n = transcribe_device_count();
  ASSERT_GE(n, 1);
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(n), nullptr);
  bool cpu = false;
  for (int i = 0; i < n; ++i) {
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(i), &info), 0);
    EXPECT_NE(info.name, nullptr);
    EXPECT_NE(info.description, nullptr);
    // One match is enough: machines with other devices list them too, in any order.
    cpu = cpu || (std::string(info.backend) == "cpu" && info.type == TRANSCRIBE_DEVICE_CPU);
  }
  EXPECT_TRUE(cpu);

  // A 32-byte record gets name to backend and the id, but nothing from the memory sizes on.
  transcribe_device_info small;
  // The fill makes untouched bytes recognisable: if the call writes nothing into memory_total, its
  // eight bytes still read 0x7777777777777777. The size is set after the fill, which would
  // otherwise overwrite it.
  std::memset(&small, 0x77, sizeof small);
  small.struct_size = 32;
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), &small), 0);
  EXPECT_NE(small.name, nullptr);
  EXPECT_EQ(small.memory_total, 0x7777777777777777u);
  // One byte less than the short record accepted above is already refused.
  small.struct_size = 31;
  EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), &small), 14);

  // The address of a plain int stands for a handle that the library never gave out. The call has
  // to refuse it and leave the caller's record as it was, which the name "keep" shows.
  int not_a_device = 0;
  transcribe_device_info untouched;
  transcribe_device_info_init(&untouched);
  untouched.name = "keep";
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device*>(&not_a_device), &untouched), 1);
  EXPECT_STREQ(untouched.name, "keep");
  EXPECT_EQ(transcribe_device_get_info(nullptr, &untouched), 1);
  EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), nullptr), 1);
}

}  // namespace
}  // namespace engine_core_load_test
