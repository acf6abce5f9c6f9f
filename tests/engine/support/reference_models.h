#pragma once
// Small models with random weights written by a family's numpy reference tool
// (tools/<family>/reference.py make), which also computes the reference outputs from the same file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"
#include "text/tokenizer.h"

namespace engine_test {

inline std::string reference_tool(const std::string& family) {
  return (vorsaline::testing::source_dir() / "tools" / family / "reference.py").string();
}

// Writes each (name, JSON config) model into `dir` as name.gguf in one run of `tool`; false when
// the tool failed.
inline bool make_reference_models(const std::string& tool, const std::filesystem::path& dir,
                                  const std::vector<std::pair<std::string, std::string>>& models) {
  std::string cmd = "/usr/bin/python3 " + tool + " make";
  for (const auto& [name, config] : models) {
    const auto cfg = dir / (name + ".json");
    std::ofstream(cfg) << config;
    cmd += " " + cfg.string() + " " + (dir / (name + ".gguf")).string();
  }
  return std::system(cmd.c_str()) == 0;
}

// One model, as make_reference_models; the GGUF's path, or empty when the tool failed.
inline std::filesystem::path make_reference_model(const std::string& tool, const std::filesystem::path& dir,
                                                  const std::string& name, const std::string& config) {
  return make_reference_models(tool, dir, {{name, config}}) ? dir / (name + ".gguf") : std::filesystem::path{};
}

// A model's JSON config: seed 5 and the members in `extra` (comma-separated, may be empty).
inline std::string seeded_config(const std::string& extra) {
  return std::string(R"({"seed":5)") + (extra.empty() ? "" : "," + extra) + "}";
}

// seeded_config with a kv_override of `key` by a value of `type` (JSON) before `extra`.
inline std::string override_config(const std::string& key, const std::string& type, const std::string& value,
                                   const std::string& extra) {
  return seeded_config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                       (extra.empty() ? "" : "," + extra));
}

// seeded_config of a forced chain: the geometry's members (ending in a comma), then "chain" with
// each link's piece and the next one, then `extra`.
inline std::string chain_config(const std::string& geometry,
                                const std::vector<std::pair<std::string, std::string>>& links,
                                const std::string& extra) {
  std::string c = geometry + R"("chain":{)";
  for (size_t i = 0; i < links.size(); ++i) {
    c += (i ? "," : "") + std::string("\"") + links[i].first + "\":\"" + links[i].second + "\"";
  }
  return seeded_config(c + "}" + (extra.empty() ? "" : "," + extra));
}

// The chat-prompt families' config makers and the byte-level pieces of their vocabularies, which
// each family's test namespace takes in with `using namespace`.
namespace chat_family {

// A small model with F32 weights; `extra` adds or replaces config entries.
inline std::string config(const std::string& extra = "") { return seeded_config(extra); }

inline std::string override(const std::string& key, const std::string& type, const std::string& value,
                            const std::string& extra = "") {
  return override_config(key, type, value, extra);
}

// The byte-level pieces of a line feed and a blank.
inline const std::string kNewline = "\xC4\x8A";
inline const std::string kBlank = "\xC4\xA0";

}  // namespace chat_family

// n floats as raw bytes, the tools' input form.
inline void write_f32(const std::filesystem::path& path, const float* data, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * 4));
}

// A file of raw floats, as the tools and the dumps write them.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<float> out(static_cast<size_t>(in.tellg()) / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return out;
}

// The largest difference of n values against the largest reference value.
inline double relative_difference(const float* got, const float* want, size_t n) {
  double max_diff = 0.0, max_ref = 0.0;
  for (size_t i = 0; i < n; ++i) {
    max_diff = std::max(max_diff, std::fabs(static_cast<double>(got[i]) - want[i]));
    max_ref = std::max(max_ref, static_cast<double>(std::fabs(want[i])));
  }
  return max_ref > 0.0 ? max_diff / max_ref : max_diff;
}

// sqrt(sum (got - want)^2 / sum want^2); the difference itself when want is all zeros.
inline double rms_relative_difference(const float* got, const float* want, size_t n) {
  double diff = 0.0, ref = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    diff += d * d;
    ref += static_cast<double>(want[i]) * want[i];
  }
  return ref > 0.0 ? std::sqrt(diff / ref) : std::sqrt(diff);
}

// A second of something speech-like: a few gliding harmonics under a syllable envelope, plus noise.
inline std::vector<float> test_signal(int n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double f0 = 120.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v) + noise(rng);
  }
  return x;
}

// `tool COMMAND MODEL INPUT ARGS OUTPUT` over `input` written beside the model (its stem + `suffix`),
// OUTPUT the model's stem + `output` (ARGS may be empty); `out` opened on OUTPUT, false when the tool
// failed.
inline bool run_reference_tool(const std::string& tool, const std::string& command, const std::filesystem::path& model,
                               const std::string& suffix, const std::vector<float>& input, const std::string& args,
                               const std::string& output, std::ifstream& out) {
  const auto in = model.parent_path() / (model.stem().string() + suffix);
  const auto txt = model.parent_path() / (model.stem().string() + output);
  write_f32(in, input.data(), input.size());
  const std::string cmd = "/usr/bin/python3 " + tool + " " + command + " " + model.string() + " " + in.string() + " " +
                          (args.empty() ? "" : args + " ") + txt.string();
  if (std::system(cmd.c_str()) != 0) return false;
  out.open(txt);
  return true;
}

// `tool run MODEL INPUT ARGS OUT` as run_reference_tool, for the tools whose run ends in "ROWS WIDTH
// VOCAB N", the N generated ids, ROWS rows of WIDTH audio values and the VOCAB logits of the first
// step; false when the tool failed or its output is short.
inline bool prompt_reference_run(const std::string& tool, const std::filesystem::path& model, const std::string& suffix,
                                 const std::vector<float>& input, const std::string& args, int& rows, int& width,
                                 int& vocab, std::vector<int>& tokens, std::vector<float>& audio,
                                 std::vector<float>& logits) {
  std::ifstream f;
  if (!run_reference_tool(tool, "run", model, suffix, input, args, ".run.txt", f)) return false;
  int n = 0;
  f >> rows >> width >> vocab >> n;
  tokens.resize(static_cast<size_t>(n));
  for (int& v : tokens) f >> v;
  audio.resize(static_cast<size_t>(rows) * static_cast<size_t>(width));
  logits.resize(static_cast<size_t>(vocab));
  for (auto* block : {&audio, &logits}) {
    for (float& v : *block) f >> v;
  }
  return static_cast<bool>(f);
}

// The text of a reference's generated ids, without the blank a word-initial first piece decodes to.
inline std::string decoded_text(const transcribe::Tokenizer& vocab, const std::vector<int>& tokens) {
  const std::vector<int32_t> ids(tokens.begin(), tokens.end());
  std::string t = vocab.decode(ids.data(), static_cast<int>(ids.size()));
  if (!t.empty() && t.front() == ' ') t.erase(0, 1);
  return t;
}

// Prompt ids as the tools take them: comma-separated.
inline std::string joined_ids(const std::vector<int32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

}  // namespace engine_test
