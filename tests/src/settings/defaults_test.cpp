/*
 * Pins the built-in settings: the provider lists, the key and model maps that go with them, and
 * the post-processing prompts. Providers are checked by position as well as by id, so their order
 * is part of what is fixed. The maps are checked against the lists, which means a provider added
 * to a list needs matching map entries. Prompts are split into lines so that single lines can be
 * compared by index.
 */
#include "src/settings/defaults.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/settings/privacy.h"

namespace vorsaline::settings {
namespace src_settings_defaults_test {
namespace {

// Splits on newlines and keeps blank lines, so indexes match the text. "a\n\nb" gives "a", "" and
// "b"; a trailing newline would add one more empty line at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    // On the last line end is npos, so the count is huge and substr cuts it off at the end of the
    // text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(Defaults, TranscriptionProviders) {
  auto providers = default_transcription_providers();
  // Asserted, not expected, because the lines below index up to 2.
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].id, "openai");
  EXPECT_EQ(providers[1].id, "groq");
  const auto& custom = providers[2];
  EXPECT_EQ(custom.id, "custom");
  EXPECT_EQ(custom.default_model, "");
  EXPECT_TRUE(custom.models.empty());
  EXPECT_TRUE(custom.allow_base_url_edit);
  EXPECT_FALSE(custom.requires_api_key);
  EXPECT_EQ(custom.base_url, "http://127.0.0.1:8000/v1");
  // The first model listed is also the one default_transcription_models picks for openai.
  EXPECT_EQ(providers[0].models.front(), "gpt-transcribe");
  EXPECT_EQ(providers[0].models.back(), "whisper-1");
  EXPECT_EQ(providers[1].base_url, "https://api.groq.com/openai/v1");
}

TEST(Defaults, PostProcessProviders) {
  auto providers = default_post_process_providers();
  ASSERT_EQ(providers.size(), 10u);
  // Ids are collected per property and compared as whole lists after the loop, so a flag changed
  // on one provider shows up as an id gained or lost.
  std::vector<std::string> ids, editable, unstructured, keyless, no_list;
  for (const auto& p : providers) {
    ids.push_back(p.id);
    if (p.allow_base_url_edit) editable.push_back(p.id);
    if (!p.supports_structured_output) unstructured.push_back(p.id);
    if (!p.requires_api_key) keyless.push_back(p.id);
    if (!p.models_endpoint) no_list.push_back(p.id);
    else EXPECT_EQ(*p.models_endpoint, "/models");
    // Network addresses: https without a port, or loopback http with one; no slash at the end.
    if (p.id != "apple_intelligence") {
      EXPECT_FALSE(p.base_url.ends_with('/')) << p.base_url;
      EXPECT_EQ(p.base_url.starts_with("http://"), privacy_posture::is_local_address(p.base_url)) << p.base_url;
    }
  }
  // The order is pinned too, and the numeric indexes below depend on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "bedrock_mantle", "lm_studio", "custom"}));
  EXPECT_EQ(editable, (std::vector<std::string>{"lm_studio", "custom"}));
  EXPECT_EQ(unstructured, (std::vector<std::string>{"anthropic", "groq", "lm_studio", "custom"}));
  // The custom provider needs a key here, unlike the custom one for transcription.
  EXPECT_EQ(keyless, (std::vector<std::string>{"lm_studio"}));
  EXPECT_EQ(no_list, (std::vector<std::string>{"apple_intelligence"}));
  // This scheme is neither http nor https, which is why the loop leaves this provider out of its
  // address checks.
  EXPECT_EQ(providers[6].base_url, "apple-intelligence://local");
  EXPECT_EQ(providers[6].label, "Apple Intelligence");
  EXPECT_EQ(providers[7].label, "AWS Bedrock (Mantle)");
  EXPECT_EQ(providers[9].base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(providers[8].base_url, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(providers[1].base_url, "https://api.z.ai/api/paas/v4");
}

TEST(Defaults, KeyAndModelMapsFollowTheProviderLists) {
  auto stt_keys = default_transcription_api_keys();
  auto post_keys = default_post_process_api_keys();
  // Equal sizes together with the lookups below mean that no key entry belongs to an unknown
  // provider, as long as ids are unique.
  EXPECT_EQ(stt_keys.keys.size(), default_transcription_providers().size());
  EXPECT_EQ(post_keys.keys.size(), default_post_process_providers().size());
  for (const auto& p : default_transcription_providers()) {
    ASSERT_TRUE(stt_keys.keys.contains(p.id));
    EXPECT_EQ(stt_keys.keys.at(p.id), "");
  }
  for (const auto& p : default_post_process_providers()) {
    ASSERT_TRUE(post_keys.keys.contains(p.id));
    EXPECT_EQ(post_keys.keys.at(p.id), "");
  }
  EXPECT_EQ(default_transcription_models(),
            (ModelMap{{"openai", "gpt-transcribe"}, {"groq", "whisper-large-v3-turbo"}, {"custom", ""}}));
  auto post_models = default_post_process_models();
  EXPECT_EQ(post_models.size(), 10u);
  for (const auto& [id, model] : post_models)
    EXPECT_EQ(model, id == "apple_intelligence" ? "Apple Intelligence" : "") << id;
}

TEST(Defaults, Prompts) {
  auto prompts = default_post_process_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The first prompt must be the very one smart_dictation_prompt returns, so the two cannot drift
  // apart.
  EXPECT_EQ(prompts[0], smart_dictation_prompt().at(0));
  EXPECT_EQ(prompts[0].id, "builtin_smart_dictation");
  EXPECT_EQ(prompts[0].name, "Smart Dictation");
  EXPECT_EQ(prompts[1].id, "default_improve_transcriptions");
  EXPECT_EQ(prompts[1].name, "Improve Transcriptions");

  const auto& smart = prompts[0].prompt;
  ASSERT_TRUE(smart.ends_with("\n"));
  // The final newline is removed first; otherwise lines_of would return 23 lines instead of 22.
  auto smart_lines = lines_of(smart.substr(0, smart.size() - 1));
  ASSERT_EQ(smart_lines.size(), 22u);
  EXPECT_EQ(smart_lines[0], "You turn a raw speech-to-text transcript into the text the speaker meant to type.");
  EXPECT_EQ(smart_lines[5], "${output}");
  EXPECT_EQ(smart_lines[21],
            "12. Keep every word in the language it was spoken. Never translate; mixed Korean and English stays mixed.");
  for (int empty : {1, 3, 7, 9}) EXPECT_EQ(smart_lines[empty], "") << empty;
  // The doubled backslash is C++ escaping; the prompt itself holds one backslash before the
  // semicolon.
  EXPECT_NE(smart_lines[11].find("backslash -> \\; pipe -> |;"), std::string::npos);

  const auto& improve = prompts[1].prompt;
  // This prompt, unlike the first, has no final newline, so it is split as it stands.
  EXPECT_FALSE(improve.ends_with("\n"));
  auto improve_lines = lines_of(improve);
  ASSERT_EQ(improve_lines.size(), 18u);
  EXPECT_EQ(improve_lines[0], "<transcript>");
  EXPECT_EQ(improve_lines[1], "${output}");
  EXPECT_EQ(improve_lines[15],
            "If the transcript contains a question, clean it up \u2014 do not answer it. E.g. \"Hey, uhh what is the um "
            "time\" \u2192 \"Hey, what is the time?\"");
  EXPECT_EQ(improve_lines[17], "Return only the cleaned text.");
}

TEST(Defaults, EachCallBuildsAFreshValue) {
  auto a = default_post_process_providers();
  a[0].label = "changed";
  // The edit to the first result must not reach a later call.
  EXPECT_EQ(default_post_process_providers()[0].label, "OpenAI");
}

}  // namespace
}  // namespace src_settings_defaults_test
}  // namespace vorsaline::settings
