/*
 * Checks the layer that finds model files, opens ONNX Runtime sessions, runs them and reads their
 * metadata. File tests resolve paths in temporary directories, and the session tests mostly open
 * one small graph that returns its input, so that names, shapes, types and values can be compared
 * exactly. Failures are checked by error kind, and by text where the engine words it itself. The
 * accelerator preference is shared by the whole process, so tests that change it restore it. Two
 * tests count the threads of the process and depend on when the runtime environment is first made.
 */
#include "onnx/session/session.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/support/cpu_mask.h"
#include "tests/support/fixtures.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_dir.h"

namespace onnx_session_test {

namespace ss = olvane::onnx::session;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::process_threads;
using vorsaline::testing::TempDir;

namespace {

// One input x and one output y, both float [1, -1], with y equal to x, plus the metadata keys that
// the parsing tests read.
std::filesystem::path meta_graph() { return vorsaline::testing::fixture_path("onnx/session/meta.onnx"); }

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  // The content is no model, which is enough because the tests that use it only resolve paths.
  std::ofstream(p) << "x";
}

// Held by a test that changes the process-wide preference. The destructor puts auto back even when
// a failed ASSERT returns early.
struct AcceleratorReset {
  ~AcceleratorReset() { ss::set_accelerator(ss::Accelerator::auto_); }
};

}  // namespace

TEST(EngineErrorTest, DisplayTextIsFixedPerKind) {
  EXPECT_EQ(EngineError::model_not_found("/m/x.onnx").message(), "model not found: /m/x.onnx");
  EXPECT_EQ(EngineError::inference("boom").message(), "inference error: boom");
  EXPECT_EQ(EngineError::audio("short").message(), "audio error: short");
  EXPECT_EQ(EngineError::config("bad").message(), "config error: bad");
  // The io text stands alone: neither a prefix nor the description of the error code is added.
  EXPECT_EQ(EngineError::io(std::make_error_code(std::errc::invalid_argument), "Missing <blk> token in vocabulary").message(),
            "Missing <blk> token in vocabulary");
  EXPECT_EQ(EngineError::other("plain").message(), "plain");
}

TEST(AcceleratorTest, NamesAndProcessWidePreference) {
  AcceleratorReset reset;
  // Holds only if tests run earlier in the process have put the preference back.
  EXPECT_EQ(ss::accelerator(), ss::Accelerator::auto_);
  const std::array<std::pair<ss::Accelerator, const char*>, 7> names{{{ss::Accelerator::auto_, "auto"},
                                                                       {ss::Accelerator::cpu, "cpu"},
                                                                       {ss::Accelerator::cuda, "cuda"},
                                                                       {ss::Accelerator::directml, "directml"},
                                                                       {ss::Accelerator::rocm, "rocm"},
                                                                       {ss::Accelerator::coreml, "coreml"},
                                                                       {ss::Accelerator::webgpu, "webgpu"}}};
  for (auto [value, name] : names) {
    EXPECT_EQ(ss::accelerator_name(value), name);
    ss::set_accelerator(value);
    EXPECT_EQ(ss::accelerator(), value);
  }
  // The application's own setting (0..4) passes through unchanged.
  EXPECT_EQ(static_cast<int>(ss::Accelerator::rocm), 4);
}

TEST(LoadSessionTest, QuantisedFileFirstThenPlainWithWarning) {
  TempDir dir;
  // Only the int8 file exists, so the fp16 request below finds neither its own file nor the plain
  // one.
  touch(dir.path() / "model.int8.onnx");
  {
    LogCapture logs;
    EXPECT_EQ(ss::load_session(dir.path(), "model", ss::Quantization::int8), dir.path() / "model.int8.onnx");
    auto info = logs.lines(Level::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Loading int8 model: " + (dir.path() / "model.int8.onnx").string());
    EXPECT_EQ(info[0].target, "olvane::onnx::session");
  }
  {
    LogCapture logs;
    // model.onnx is returned although it does not exist either. The fallback is not checked here;
    // a missing file is reported when create_session opens it.
    EXPECT_EQ(ss::load_session(dir.path(), "model", ss::Quantization::fp16), dir.path() / "model.onnx");
    auto warnings = logs.lines(Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "fp16 model not found at " + (dir.path() / "model.fp16.onnx").string() + ", falling back to model.onnx");
  }
  {
    LogCapture logs;
    // Asking for no quantisation gives the plain name without a log line, even when the directory
    // is missing.
    EXPECT_EQ(ss::load_session("/nonexistent/dir", "encoder_model", ss::Quantization::none),
              std::filesystem::path("/nonexistent/dir/encoder_model.onnx"));
    EXPECT_TRUE(logs.lines(Level::info).empty());
    EXPECT_TRUE(logs.lines(Level::warn).empty());
  }
}

TEST(ResolveModelFileTest, DirectoryBeforeSubdirectoryAndNotFound) {
  TempDir dir;
  // The first choice exists only in the onnx subdirectory, which is searched once neither name is
  // found in the directory itself.
  touch(dir.path() / "onnx" / "a.onnx");
  auto found = ss::resolve_model_file(dir.path(), "a.onnx", "b.onnx", "model.onnx");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "onnx" / "a.onnx");
  // The place outranks the order of names: b.onnx, the second choice, now wins from the directory
  // itself although onnx/a.onnx is still there.
  touch(dir.path() / "b.onnx");
  found = ss::resolve_model_file(dir.path(), "a.onnx", "b.onnx", "model.onnx");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "b.onnx");

  // The error names the last argument, not one of the two candidates that were tried.
  auto missing = ss::resolve_model_file(dir.path(), "x.onnx", "y.onnx", "model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::ModelNotFound);
  EXPECT_EQ(missing.error().message(), "model not found: " + (dir.path() / "model.onnx").string());
}

TEST(CreateSessionTest, MissingAndMalformedFilesAreInferenceErrors) {
  TempDir dir;
  auto missing = ss::create_session(dir.path() / "absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Inference);
  EXPECT_EQ(missing.error().detail(), "File at `" + (dir.path() / "absent.onnx").string() + "` does not exist");

  // The truncating open leaves a zero-byte file on the second pass, so garbage and an empty file
  // are both covered. The wording comes from the runtime, hence the test only asks for some text.
  for (std::string_view bytes : {std::string_view("not a model"), std::string_view("")}) {
    std::ofstream(dir.path() / "junk.onnx", std::ios::binary | std::ios::trunc) << bytes;
    auto junk = ss::create_session(dir.path() / "junk.onnx");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), EngineError::Kind::Inference);
    EXPECT_FALSE(junk.error().detail().empty());
  }
}

TEST(CreateSessionTest, DeclaredValuesAreListedAndLogged) {
  LogCapture logs;
  auto session = ss::create_session(meta_graph());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0].name, "x");
  EXPECT_EQ(session->inputs()[0].element, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // -1 marks a dynamic dimension; the first one is fixed at 1.
  EXPECT_EQ(session->inputs()[0].shape, (std::vector<int64_t>{1, -1}));
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "y");
  // The lookup covers inputs only, so the name of an output gives null.
  EXPECT_EQ(session->input("y"), nullptr);
  std::vector<std::string> messages;
  for (const auto& l : logs.lines(Level::info))
    if (l.target == "olvane::onnx::session") messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Model input: name=x, type=tensor(float)[1,-1]",
                                                 "Model output: name=y, type=tensor(float)[1,-1]"}));
}

TEST(CreateSessionTest, UnsupportedAcceleratorsWarnAndRunOnCpu) {
  AcceleratorReset reset;
  // A null name means that no warning is expected. CUDA, DirectML and ROCm each cause one warning
  // that names both the accelerator and the CPU, while Core ML and WebGPU are passed over
  // silently.
  const std::array<std::pair<ss::Accelerator, const char*>, 6> cases{{{ss::Accelerator::cuda, "CUDA"},
                                                                       {ss::Accelerator::directml, "DirectML"},
                                                                       {ss::Accelerator::rocm, "ROCm"},
                                                                       {ss::Accelerator::coreml, nullptr},
                                                                       {ss::Accelerator::webgpu, nullptr},
                                                                       {ss::Accelerator::cpu, nullptr}}};
  for (auto [pref, name] : cases) {
    SCOPED_TRACE(std::string(ss::accelerator_name(pref)));
    // Has to come before the session is made, since the preference takes effect at creation and
    // the warning appears there.
    ss::set_accelerator(pref);
    LogCapture logs;
    auto session = ss::create_session(meta_graph(), 1u);
    ASSERT_TRUE(session) << session.error().message();
    auto warnings = logs.lines(Level::warn);
    if (name) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].message.find(name), std::string::npos);
      EXPECT_NE(warnings[0].message.find("CPU"), std::string::npos);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    const std::array<float, 3> data{1.f, 2.f, 3.f};
    const std::array<int64_t, 2> shape{1, 3};
    auto x = ss::make_tensor<float>(data, shape);
    ASSERT_TRUE(x);
    // NamedValue takes the tensor's address, so x has to stay alive until the run is over.
    const std::array<ss::NamedValue, 1> in{ss::NamedValue{"x", &*x}};
    auto out = session->run(in);
    ASSERT_TRUE(out) << out.error().message();
    auto y = out->take("y");
    ASSERT_TRUE(y);
    auto view = ss::tensor_view<float>(*y, "y");
    ASSERT_TRUE(view);
    EXPECT_EQ(std::vector<float>(view->data.begin(), view->data.end()), (std::vector<float>{1.f, 2.f, 3.f}));
  }
}

// Each of the runtime's two pools has one thread fewer than its size (the caller runs too). Sized by
// the machine's cores, they would outnumber the CPUs of a process confined to fewer.
TEST(CreateSessionTest, PoolsFollowTheCpusTheProcessMayUse) {
  struct Case {
    int cpus;
    std::optional<unsigned> intra_threads;
    int new_threads;
  };
  // With one CPU both pools have size 1 and start nothing. With two, each starts 2 - 1 threads, so
  // 2 in all. With one CPU and three intra threads requested, that pool starts 3 - 1 = 2 and the
  // other none: an explicit count wins over the mask.
  for (const Case c : {Case{1, std::nullopt, 0}, Case{2, std::nullopt, 2}, Case{1, 3u, 2}}) {
    SCOPED_TRACE("cpus " + std::to_string(c.cpus) + ", intra threads " + std::to_string(c.intra_threads.value_or(0)));
    // Narrowed to the whole machine, the process is not confined and the runtime keeps its own sizes.
    vorsaline::testing::CpuMask mask(c.cpus);
    // A case is also skipped when the mask did not take hold. On a machine with a single CPU all
    // three are skipped.
    if (!mask.narrowed() || c.cpus >= sysconf(_SC_NPROCESSORS_ONLN)) continue;
    // Making the environment first keeps any threads it starts out of the difference.
    ss::environment();
    const int before = process_threads();
    auto session = ss::create_session(meta_graph(), c.intra_threads);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(process_threads() - before, c.new_threads);
  }
}

// Nothing the runtime starts outlives the sessions, so none of it still runs after main returns (its
// telemetry, on by default, would keep a thread of its own). The only case of its suite, so that
// it makes the first environment of its process.
TEST(RuntimeThreadsTest, NoneOutliveTheSessions) {
  // Counted before the environment exists, so that a thread started by it and still running would
  // show in the final comparison.
  const int before = process_threads();
  ss::environment();
  {
    auto session = ss::create_session(meta_graph());
    ASSERT_TRUE(session) << session.error().message();
  }
  EXPECT_EQ(process_threads(before), before);
}

TEST(SessionRunTest, WrongNamesShapesAndTypesAreInferenceErrors) {
  auto session = ss::create_session(meta_graph());
  ASSERT_TRUE(session);
  const std::array<float, 4> data{1, 2, 3, 4};
  // 2 x 2 fits the four values, so the tensor can be made. It is the run that refuses it, because
  // x has a fixed first dimension of 1.
  const std::array<int64_t, 2> two_rows{2, 2};
  auto wrong_shape = ss::make_tensor<float>(data, two_rows);
  ASSERT_TRUE(wrong_shape);
  const std::array<int64_t, 2> one_row{1, 4};
  auto good = ss::make_tensor<float>(data, one_row);
  const std::array<int64_t, 4> ints{1, 2, 3, 4};
  auto wrong_type = ss::make_tensor<int64_t>(ints, one_row);
  ASSERT_TRUE(good && wrong_type);

  const std::array<ss::NamedValue, 1> bad_name{ss::NamedValue{"input", &*good}};
  const std::array<ss::NamedValue, 1> bad_shape{ss::NamedValue{"x", &*wrong_shape}};
  const std::array<ss::NamedValue, 1> bad_type{ss::NamedValue{"x", &*wrong_type}};
  for (auto inputs : {std::span<const ss::NamedValue>(bad_name), std::span<const ss::NamedValue>(bad_shape),
                      std::span<const ss::NamedValue>(bad_type)}) {
    auto out = session->run(inputs);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), EngineError::Kind::Inference);
    EXPECT_FALSE(out.error().detail().empty());
  }

  const std::array<ss::NamedValue, 1> ok{ss::NamedValue{"x", &*good}};
  // The same session still works after three refused runs.
  auto out = session->run(ok);
  ASSERT_TRUE(out);
  auto missing = out->take("logits");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "inference error: Missing output: logits");
  auto y = out->take("y");
  ASSERT_TRUE(y);
  // y holds floats, so viewing it as int64 is an error and not a reinterpretation of its bytes.
  auto as_int = ss::tensor_view<int64_t>(*y, "y");
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().kind(), EngineError::Kind::Inference);

  // 2 x 4 needs 8 values and data has 4, so the tensor itself cannot be made.
  const std::array<int64_t, 2> too_big{2, 4};
  EXPECT_FALSE(ss::make_tensor<float>(data, too_big));
}

TEST(SessionRunTest, OutputsWrittenIntoTheCallersTensors) {
  auto session = ss::create_session(vorsaline::testing::fixture_path("onnx/session/matmul64.onnx"));
  ASSERT_TRUE(session) << session.error().message();
  std::vector<float> data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.01f * static_cast<float>(i);
  const std::array<int64_t, 2> shape{1, 64};
  auto x = ss::make_tensor<float>(data, shape);
  ASSERT_TRUE(x);
  const std::array<ss::NamedValue, 1> in{ss::NamedValue{"x", &*x}};
  // This run without a buffer gives the reference that the run into the buffer has to match
  // exactly.
  auto plain = session->run(in);
  ASSERT_TRUE(plain);
  auto expected = plain->take("y");
  ASSERT_TRUE(expected);
  auto want = ss::tensor_view<float>(*expected, "y");
  ASSERT_TRUE(want);

  auto buffer = ss::zeros_tensor(shape);
  ASSERT_TRUE(buffer);
  // The address is kept to show that the run wrote into this memory and did not put another tensor
  // in its place.
  const float* storage = buffer->GetTensorData<float>();
  const std::array<ss::OutputBuffer, 1> into{ss::OutputBuffer{"y", &*buffer}};
  auto out = session->run(in, into);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->take("y"));  // it stayed in the buffer
  ASSERT_EQ(buffer->GetTensorData<float>(), storage);
  auto got = ss::tensor_view<float>(*buffer, "y");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<float>(got->data.begin(), got->data.end()), std::vector<float>(want->data.begin(), want->data.end()));

  // A buffer of another shape fails the run and is still handed back.
  const std::array<int64_t, 2> wider{1, 65};
  auto wrong = ss::zeros_tensor(wider);
  ASSERT_TRUE(wrong);
  const float* wrong_storage = wrong->GetTensorData<float>();
  const std::array<ss::OutputBuffer, 1> into_wrong{ss::OutputBuffer{"y", &*wrong}};
  auto failed = session->run(in, into_wrong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Inference);
  // Checked first, because the value has to hold a tensor before its data address can be read.
  ASSERT_TRUE(*wrong);
  EXPECT_EQ(wrong->GetTensorData<float>(), wrong_storage);
}

TEST(MetadataTest, IntegerValues) {
  auto session = ss::create_session(meta_graph());
  ASSERT_TRUE(session);
  struct Case {
    const char* key;
    std::optional<int32_t> value;
    const char* error;
  };
  // A leading plus is accepted and INT32_MIN itself is in range. Values past either end have their
  // own wording, apart from that for bad digits and for an empty value.
  const Case cases[] = {
      {"int_ok", 42, nullptr},
      {"int_neg", -17, nullptr},
      {"int_plus", 7, nullptr},
      {"int_min", INT32_MIN, nullptr},
      {"int_space", {}, "failed to parse 'int_space': invalid digit found in string"},
      {"int_big", {}, "failed to parse 'int_big': number too large to fit in target type"},
      {"int_small", {}, "failed to parse 'int_small': number too small to fit in target type"},
      {"int_sign", {}, "failed to parse 'int_sign': invalid digit found in string"},
      {"int_empty", {}, "failed to parse 'int_empty': cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The default of 5 applies only to an absent key. A malformed value is an error and is not
    // replaced by it.
    auto r = ss::metadata_i32(*session, c.key, 5);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Config);
      EXPECT_EQ(r.error().detail(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.value);
    }
  }
  auto absent = ss::metadata_i32(*session, "no_such_key", 5);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 5);
  absent = ss::metadata_i32(*session, "no_such_key");
  ASSERT_TRUE(absent);
  // Without a default, an absent key succeeds with an empty optional, which keeps it apart from a
  // parse failure.
  EXPECT_FALSE(absent->has_value());
}

TEST(MetadataTest, FloatLists) {
  auto session = ss::create_session(meta_graph());
  ASSERT_TRUE(session);
  auto floats = ss::metadata_f32_list(*session, "floats");
  ASSERT_TRUE(floats);
  // The outer result tells whether parsing worked, the optional inside it whether the key exists.
  ASSERT_TRUE(floats->has_value());
  EXPECT_EQ(**floats, (std::vector<float>{1.5f, -2.f, 0.3f}));
  // Empty pieces are not skipped: floats_gap fails with the same text as floats_empty.
  const std::pair<const char*, const char*> failures[] = {
      {"floats_empty", "failed to parse floats in 'floats_empty': cannot parse float from empty string"},
      {"floats_gap", "failed to parse floats in 'floats_gap': cannot parse float from empty string"},
      {"floats_bad", "failed to parse floats in 'floats_bad': invalid float literal"},
  };
  for (auto [key, message] : failures) {
    auto r = ss::metadata_f32_list(*session, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(r.error().detail(), message);
  }
  auto absent = ss::metadata_f32_list(*session, "no_such_key");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(MetadataTest, ParsersFollowRuntimeWording) {
  EXPECT_EQ(ss::parse_f32("+2.5").value(), 2.5f);
  // Only one sign is accepted, so a plus cannot simply be stripped and the rest parsed as a signed
  // number.
  EXPECT_EQ(ss::parse_f32("+-1").error(), "invalid float literal");
  EXPECT_EQ(ss::parse_f32("1.5 ").error(), "invalid float literal");
  // A float beyond the range becomes infinity, whereas an integer out of range is an error.
  EXPECT_TRUE(std::isinf(ss::parse_f32("1e60").value()));
  EXPECT_EQ(ss::parse_i32("2147483647").value(), INT32_MAX);
  // Twenty nines exceed 64 bits as well, so parsing into a wider integer and then checking the
  // range would not be enough.
  EXPECT_EQ(ss::parse_i32("99999999999999999999").error(), "number too large to fit in target type");
  EXPECT_EQ(ss::parse_i32("12a").error(), "invalid digit found in string");
  // The smallest value has no positive counterpart in 64 bits, so it cannot be read as a positive
  // int64_t and then negated.
  EXPECT_EQ(ss::parse_i64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ss::parse_i64("+9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ss::parse_i64("9223372036854775808").error(), "number too large to fit in target type");
  EXPECT_EQ(ss::parse_i64("-9223372036854775809").error(), "number too small to fit in target type");
  // A sign without digits counts as an invalid digit, not as an empty string.
  EXPECT_EQ(ss::parse_i64("-").error(), "invalid digit found in string");
}

}  // namespace onnx_session_test
