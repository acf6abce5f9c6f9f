// Takes transcribed by a cloud service: a real HTTP server on 127.0.0.1 stands in for the
// provider and records what the take sent.
#include <gtest/gtest.h>

#include "tests/src/http/local_server.h"
#include "tests/transcription/manager_support.h"

namespace transcription_api_test {
namespace {

using transcription_test::Harness;
using vorsaline::settings::TranscriptionMode;
using vorsaline::testing::json_reply;
using vorsaline::testing::LocalServer;
using vorsaline::testing::parse_multipart;
using vorsaline::testing::ReceivedRequest;

// A provider and a manager that is set up to use it. The server is declared before the harness
// because the constructor needs its URL, and it is therefore destroyed after the harness. Its
// fixed answer has blanks around the text and speaker A returning after B, so that trimming and
// speaker numbering show in the results.
struct Api {
  LocalServer server{[](const ReceivedRequest&) {
    return json_reply(200, "OK", R"({"text":" hello there ","segments":[
        {"speaker":"A","start":0.0,"end":1.0,"text":"hello"},
        {"speaker":"B","start":1.0,"end":2.0,"text":"there"},
        {"speaker":"A","start":2.0,"end":2.5,"text":"again"}]})");
  }};
  Harness h{{}};

  // The settings are complete enough for a take to succeed, so each test changes only what it is
  // about.
  Api() {
    h.settings->change([&](auto& s) {
      s.transcription_mode = TranscriptionMode::api;
      s.transcription_provider_id = "local";
      s.transcription_providers = {{"local", "Local API", server.url("/v1"), true, true, "whisper-1", {}}};
      s.transcription_api_keys.keys["local"] = "sk-test";
    });
  }

  // The form fields of the last request, by name (repeated names joined by "|").
  std::map<std::string, std::string> fields() {
    std::map<std::string, std::string> out;
    auto requests = server.requests();
    if (requests.empty()) return out;
    for (const auto& part : parse_multipart(requests.back())) {
      // The audio is left out, which lets a test compare the whole map with the expected text
      // fields.
      if (part.name == "file") continue;
      auto& v = out[part.name];
      v += (v.empty() ? "" : "|") + part.data;
    }
    return out;
  }

  // Looks at the last request only, and needs at least one to have arrived, since it takes back()
  // without a check.
  std::optional<std::string> header(const std::string& name) {
    const auto requests = server.requests();
    for (const auto& [k, v] : requests.back().headers)
      if (vorsaline::testing::header_name_equals(k, name)) return v;
    return std::nullopt;
  }
};

// Speakers are numbered by first appearance: A, B, A become Speaker 1, Speaker 2 and Speaker 1
// again. The request goes to the provider's base URL /v1 with /audio/transcriptions appended.
TEST(ApiTranscription, SendsTheTakeAndLabelsItsSpeakers) {
  Api api;
  auto take = api.h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_EQ(take->text, "hello there");
  ASSERT_EQ(take->segments.size(), 3u);
  EXPECT_EQ(take->segments[0].speaker, "Speaker 1");
  EXPECT_EQ(take->segments[1].speaker, "Speaker 2");
  EXPECT_EQ(take->segments[2].speaker, "Speaker 1");
  ASSERT_EQ(api.server.request_count(), 1u);
  EXPECT_EQ(api.server.requests()[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(api.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(api.fields()["model"], "whisper-1");
  EXPECT_FALSE(api.h.manager->is_model_loaded());
  EXPECT_TRUE(api.h.event_types().empty()) << "the engine slot is not touched";
}

// Each case breaks one thing in the working setup of Api and expects its own message. The request
// count of zero shows that the refusal comes before any upload.
TEST(ApiTranscription, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(vorsaline::settings::AppSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no provider", [](auto& s) { s.transcription_provider_id = "elsewhere"; },
       "No transcription API is chosen. Pick one under Models."},
      {"blank key", [](auto& s) { s.transcription_api_keys.keys["local"] = "  "; },
       "Local API needs an API key. Add it under Models."},
      {"no model",
       [](auto& s) {
         // Both names have to be blank: a blank override alone falls back to the provider's
         // default model, as the next test's last case shows.
         s.transcription_providers[0].default_model = "";
         s.transcription_models["local"] = "   ";
       },
       "Local API needs a model name. Add it under Models."},
      {"translation", [](auto& s) {
         s.translate_to_english = true;
         s.transcription_models["local"] = "gpt-4o-transcribe";
       },
       "Translate to English needs a Whisper model on an API. Choose whisper-1, or turn translation off."},
  };
  for (const auto& c : cases) {
    // A new Api for each case keeps one case's settings and request count out of the next.
    Api api;
    api.h.settings->change(c.change);
    auto take = api.h.manager->transcribe(transcription_test::test_signal(0.5));
    ASSERT_FALSE(take.has_value()) << c.name;
    EXPECT_EQ(take.error(), c.error) << c.name;
    EXPECT_EQ(api.server.request_count(), 0u) << c.name;
  }
}

// Each case sets the model, language, custom words and key together and compares all text fields
// sent, so an unexpected extra field fails too.
TEST(ApiTranscription, KeyModelLanguageAndPrompt) {
  struct Case {
    std::string model_override;
    std::string language;
    std::vector<std::string> words;
    bool requires_key;
    std::string key;
    std::map<std::string, std::string> expected;  // fields besides the file and the response format
    bool authorized;
  };
  const std::string sentence =
      "The speaker may switch languages during the recording. Transcribe every part in the language it is spoken in.";
  // The sentence about switching languages is sent only in the first case, where the language is
  // auto and there are custom words. With "de" the language gets its own field and the prompt
  // holds just the words; without words there is no prompt at all. In the last case a blank model
  // name gives the default whisper-1, and a blank key that is not required sends no Authorization
  // header.
  const Case cases[] = {
      {"gpt-4o-transcribe", "auto", {"Vorsaline", "ggml"}, true, "k",
       {{"model", "gpt-4o-transcribe"}, {"prompt", sentence + " Vorsaline, ggml"}}, true},
      {"gpt-4o-transcribe", "de", {"Vorsaline", "ggml"}, true, "k",
       {{"model", "gpt-4o-transcribe"}, {"language", "de"}, {"prompt", "Vorsaline, ggml"}}, true},
      {"GPT-4o-transcribe", "auto", {}, true, "k", {{"model", "GPT-4o-transcribe"}}, true},
      {"  ", "auto", {}, false, " ", {{"model", "whisper-1"}}, false},
  };
  for (const auto& c : cases) {
    Api api;
    api.h.settings->change([&](auto& s) {
      s.transcription_models["local"] = c.model_override;
      s.selected_language = c.language;
      s.custom_words = c.words;
      s.transcription_providers[0].requires_api_key = c.requires_key;
      s.transcription_api_keys.keys["local"] = c.key;
    });
    auto take = api.h.manager->transcribe(transcription_test::test_signal(0.5));
    ASSERT_TRUE(take.has_value()) << take.error();
    auto fields = api.fields();
    // The response format is not this test's subject, so it is dropped before the exact
    // comparison.
    fields.erase("response_format");
    EXPECT_EQ(fields, c.expected) << c.model_override;
    EXPECT_EQ(api.header("Authorization").has_value(), c.authorized) << c.model_override;
  }
}

TEST(ApiTranscription, TheRunsLanguageOptionWinsOverTheKeyboardOfTheTake) {
  Api api;
  api.h.settings->change([](auto& s) {
    s.selected_language = "auto";
    s.language_follows_keyboard = true;
  });
  // env keeps a pointer to this slot, so it must outlive the managers made from env.
  vorsaline::Slot<std::string> keyboard;
  auto env = api.h.transcription_env();
  env.keyboard_language = &keyboard;
  // Builds a new manager for each call, so a change made to env between calls takes effect.
  const auto language_sent = [&](const vorsaline::managers::TranscriptionEnv& with) {
    auto manager = vorsaline::managers::TranscriptionManager::create(with, api.h.models);
    auto take = manager->transcribe(transcription_test::test_signal(0.5));
    EXPECT_TRUE(take.has_value()) << take.error();
    auto fields = api.fields();
    return fields.contains("language") ? std::optional<std::string>(fields["language"]) : std::nullopt;
  };
  EXPECT_EQ(language_sent(env), std::nullopt) << "no keyboard language captured: the service detects it";
  // The region is dropped: de-CH is sent as de.
  keyboard.set("de-CH");
  EXPECT_EQ(language_sent(env), "de");
  env.language_override = "fr";
  EXPECT_EQ(language_sent(env), "fr");
}

// The settings ask for a local model and hold no API key, yet the take goes to the service. The
// pin supplies the model and the key, while "local" in it is the provider's id, through which the
// server's URL is found in the settings, and not the local mode.
TEST(ApiTranscription, APinnedEngineSendsALocalTakeToTheService) {
  Api api;
  api.h.settings->change([](auto& s) {
    s.transcription_mode = TranscriptionMode::local;
    s.selected_model = "parakeet-a";
    s.transcription_api_keys.keys["local"] = "";
  });
  vorsaline::engine_switch::EngineSwitch engine_switch;
  engine_switch.pin_engine(vorsaline::engine_switch::ApiEngine{"local", "whisper-large"}, "sk-from-the-run");
  auto env = api.h.transcription_env();
  env.engine_switch = &engine_switch;
  auto manager = vorsaline::managers::TranscriptionManager::create(env, api.h.models);
  auto take = manager->transcribe(transcription_test::test_signal(0.5));
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_EQ(take->text, "hello there");
  EXPECT_EQ(api.fields()["model"], "whisper-large");
  EXPECT_EQ(api.header("Authorization"), "Bearer sk-from-the-run");
  EXPECT_FALSE(manager->is_model_loaded());
}

TEST(ApiTranscription, SizeLimitCountsKnownSpeakersOfDiarizingModels) {
  // 44 + 2n bytes of WAV: n = 12,582,890 samples make exactly 24 MiB.
  const std::size_t at_limit = 12'582'890;
  Api api;
  api.h.settings->change([](auto& s) { s.transcription_models["local"] = "whisper-1"; });
  EXPECT_TRUE(api.h.manager->transcribe_detailed(std::vector<float>(at_limit, 0.1f), {}).has_value());
  // One more sample adds two bytes, making 25,165,826 against a limit of 25,165,824. The message
  // still rounds this to 24.0 MB, and the request count stays at the one from the take that
  // fitted.
  auto over = api.h.manager->transcribe_detailed(std::vector<float>(at_limit + 1, 0.1f), {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "The recording is 24.0 MB; the API accepts 24 MB. Transcribe it on this computer, or split it.");
  EXPECT_EQ(api.server.request_count(), 1u);

  // A 2 s clip counts 64,044 × 4 / 3 + 64 bytes, but only for a model that diarizes.
  const std::vector<vorsaline::managers::KnownSpeaker> speakers = {{"Speaker 1", std::vector<float>(32000, 0.2f)}};
  // 40,000 fewer samples leave 80,000 bytes free. The clip counts 85,392 + 64 = 85,456 bytes, so
  // the take is 5,456 bytes over the limit only because of the known speaker.
  const std::size_t with_room = at_limit - 40'000;
  api.h.settings->change([](auto& s) { s.transcription_models["local"] = "gpt-4o-transcribe-diarize"; });
  auto diarized = api.h.manager->transcribe_detailed(std::vector<float>(with_room, 0.1f), speakers);
  ASSERT_FALSE(diarized.has_value());
  EXPECT_EQ(api.server.request_count(), 1u);
  // The same speaker with a one-second take fits, which shows that the refusal above was about
  // size and not about the clip.
  auto small = api.h.manager->transcribe_detailed(std::vector<float>(16000, 0.1f), speakers);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(api.fields()["known_speaker_names[]"], "Speaker 1");
  EXPECT_EQ(small->segments[0].speaker, "A") << "transcribe_detailed keeps the service's speakers";

  // The same speakers are passed to a model that does not diarize: the take succeeds and their
  // names are left out of the request.
  api.h.settings->change([](auto& s) { s.transcription_models["local"] = "gpt-4o-transcribe"; });
  auto plain = api.h.manager->transcribe_detailed(std::vector<float>(16000, 0.1f), speakers);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(api.fields().count("known_speaker_names[]"), 0u);
}

}  // namespace
}  // namespace transcription_api_test
