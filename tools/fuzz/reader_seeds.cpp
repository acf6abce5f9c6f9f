// Writes the seeds of the core's reader fuzz targets into OUT_DIR/{settings,sidecar,wav,csv,hotkey,plist,onnx}
// with the program's own writers, so that the seeds follow the formats as they change.
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "src/audio_toolkit/audio/utils.h"
#include "src/audio_toolkit/text/replacements_file.h"
#include "src/base/file_util.h"
#include "src/dictation_journal.h"
#include "src/settings/api_keys.h"
#include "src/settings/app_settings.h"
#include "src/settings/defaults.h"

namespace {

using namespace vorsaline;
namespace fs = std::filesystem;

bool put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto st = write_file_atomic(dir / name, bytes, 0644); !st) {
    std::fprintf(stderr, "reader_seeds: %s\n", st.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path out = argv[1];
  bool ok = true;

  Json defaults = settings::app_settings_to_value(settings::get_default_settings());
  ok &= put(out / "settings", "defaults.json", Json{{"settings", defaults}}.dump(2));
  Json old = defaults;
  old.erase("settings_schema_version");
  old["transcription_api_keys"] = {{"openai", "sk-legacy"}, {"groq", 5}};
  old["push_to_talk"] = true;
  old["log_level"] = "loud";
  ok &= put(out / "settings", "old.json", Json{{"settings", old}}.dump());
  // A record without its key collections reads without repair, so nothing is written back.
  Json sparse = defaults;
  sparse.erase(std::string(settings::transcription_keys_collection));
  sparse.erase(std::string(settings::post_process_keys_collection));
  ok &= put(out / "settings", "sparse.json", Json{{"settings", sparse}}.dump());

  namespace dj = dictation_journal;
  ok &= put(out / "sidecar", "recording.json",
            dj::Sidecar{"1700000000-0001", 1700000000, dj::Stage::recording, {}}.serialize());
  ok &= put(out / "sidecar", "finishing.json",
            dj::Sidecar{"1700000000-0002", 1700000000, dj::Stage::finishing, "some words"}.serialize());
  ok &= put(out / "sidecar", "array.json", R"(["1700000000-0003", -5, "transcribing", null])");

  std::vector<float> samples(800);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
  std::error_code ec;
  fs::create_directories(out / "wav", ec);
  if (auto st = audio_toolkit::audio::utils::save_wav_file(out / "wav" / "take.wav", samples); !st) {
    std::fprintf(stderr, "reader_seeds: %s\n", st.error().c_str());
    ok = false;
  }

  ok &= put(out / "csv", "export.csv", replacements_file::export_text({{"git hub", "GitHub"}, {"a, \"b\"", "c\nd"}}));
  ok &= put(out / "csv", "semicolons.csv",
            "\xEF\xBB\xBF"
            "from;to\r\nopen ai;OpenAI\r\n\"x;y\";z\r\n");

  int n = 0;
  for (const auto& binding : settings::default_bindings())
    if (!binding.default_binding.empty())
      ok &= put(out / "hotkey", "default-" + std::to_string(n++), binding.default_binding);
  ok &= put(out / "hotkey", "mixed", " Ctrl_Left + SHIFT+f5 ");

  // MacWhisper's exported preferences: entries as JSON text and as dictionaries, the other kinds of
  // value beside them.
  ok &= put(out / "plist", "export.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>globalReplaceList</key>
	<array>
		<string>{"original":" Teh ","replacement":"the","enabled":true}</string>
		<string>{not json</string>
		<dict><key>original</key><string>asap</string><key>replacement</key><integer>7</integer></dict>
	</array>
	<key>dictationPrompts</key>
	<array><string>{"id":"ABC","title":"","prompt":"Tidy ${output}"}</string></array>
	<key>appSpecificPromptApps</key>
	<array><string>{"bundleIdentifier":"com.Editor","name":"","prompt":{"id":"abc"}}</string></array>
	<key>watchedFolders</key>
	<array>
		<string>{"path":"/tmp//","isEnabled":"false"}</string>
		<dict><key>path</key><string>/</string><key>isEnabled</key><false/><key>when</key><date>2024-01-02T03:04:05Z</date><key>bytes</key><data>AAEC/w==</data><key>r</key><real>1.5</real></dict>
	</array>
	<key>dictationSoundsEnabled</key>
	<true/>
</dict>
</plist>
)");
  // Nesting far past the reader's limit, refused before it is parsed; within the run's longest input.
  std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>deep</key>";
  for (int i = 0; i < 1000; ++i) deep += "<array>";
  for (int i = 0; i < 1000; ++i) deep += "</array>";
  ok &= put(out / "plist", "deep.xml", deep + "</dict></plist>\n");

  // The Moonshine directories' files behind the byte that picks their reader: a tokenizer.json with
  // duplicate, negative and huge ids; tokenizer.bin entries of every length form, the last cut
  // short; a streaming configuration with every kind of value.
  ok &= put(out / "moonshine", "tokenizer.json",
            std::string("\x00") + R"({"model":{"vocab":{"<s>":1,"\u2581a":3,"b":3,"c":-1,"d":4294967297,"<0xE2>":5}},)"
                                    R"("added_tokens":[{"id":1,"special":true},{"id":"2","special":true},7]})");
  ok &= put(out / "moonshine", "tokenizer.bin", std::string("\x01\x00\x02hi\x81\x01", 7) + std::string(129, 'z') + "\x85");
  ok &= put(out / "moonshine", "streaming_config.json",
            std::string("\x02") + R"({"encoder_dim":4,"decoder_dim":4,"depth":2,"nheads":2,"head_dim":4,"vocab_size":24,)"
                                    R"("d_model_frontend":3,"c1":5,"max_seq_len":12.5,"bos_id":-1,"eos_id":"2",)"
                                    R"("c2":9223372036854775808})");

  // The ONNX readers' inputs: a selector byte (0 SenseVoice tokens, 1 id-indexed list, 2 Canary
  // vocabulary, 3 integer, 4 float list piece, 5 Base64), then the file or value.
  const std::tuple<const char*, char, std::string> onnx_seeds[] = {
      {"table", 0, "\xE2\x96\x81the 42\na b 7\nword\nx -3\n"},
      {"list", 1, "\xE2\x96\x81hello 0\n<blk> 1024\n 5\n , 6\n<0xE2> 7\n<|en|> 8\n"},
      {"list-huge-id", 1, "x 99999999999\n"},
      {"canary", 2, "<|endoftext|> 3\r\na b 7\n\n<|startofcontext|> +4\n"},
      {"canary-bad-id", 2, "token x\n"},
      {"int", 3, "-2147483648"},
      {"int64", 3, "+9223372036854775807"},
      {"float", 4, "-2.5e-3"},
      {"base64", 5, "aGVsbG8="},
  };
  for (const auto& [name, selector, body] : onnx_seeds) ok &= put(out / "onnx", name, std::string(1, selector) + body);
  return ok ? 0 : 1;
}
