// The on-device model's wrapper over a scripted bridge, and the stand-in bridge this build links.
#include "src/apple_intelligence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace vorsaline::apple_intelligence {
namespace src_actions_apple_intelligence_test {
namespace {

// What the scripted bridge answers and what it saw.
struct Script {
  // Makes the bridge return a null pointer; the other answers are then ignored.
  bool null_record = false;
  // The default is success with a null response, which is why an empty script serves as the
  // "success without text" case.
  std::int32_t success = 1;
  const char* response = nullptr;
  const char* error_message = nullptr;
  int calls = 0;
  int releases = 0;
  std::int32_t max_words = 0;
};
// The scripted functions receive no context argument, so they reach their script and counters
// through this global.
Script g_script;

// Heap copies, because scripted_release frees both texts; a null stays null, so an absent text
// reaches the wrapper as such.
char* copy(const char* text) { return text ? strdup(text) : nullptr; }

AppleLLMResponse* scripted_process(const char*, const char*, std::int32_t max_words) {
  ++g_script.calls;
  g_script.max_words = max_words;
  if (g_script.null_record) return nullptr;
  // Zeroed memory, matched by std::free in scripted_release.
  auto* r = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  r->success = g_script.success;
  r->response = copy(g_script.response);
  r->error_message = copy(g_script.error_message);
  return r;
}
// Only counts and frees; free accepts null, so a record lacking either text needs no special path.
void scripted_release(AppleLLMResponse* r) {
  ++g_script.releases;
  std::free(r->response);
  std::free(r->error_message);
  std::free(r);
}
const Bridge kScripted{[] { return std::int32_t{1}; }, scripted_process, scripted_release};

TEST(AppleIntelligenceWrapper, ReadsTheRecordAndGivesItBackOnce) {
  struct Case {
    const char* name;
    Script script;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"success", {.response = "Rewritten."}, "Rewritten."},
      {"success without text", {}, ""},
      {"invalid UTF-8 is replaced", {.response = "caf\xc3 ok"}, "caf\uFFFD ok"},
      {"failure with its reason", {.success = 0, .error_message = "busy \xff"}, fail("busy \uFFFD")},
      {"failure without a reason", {.success = 0}, fail("Unknown error")},
      {"anything but 1 is a failure", {.success = 2, .response = "ignored"}, fail("Unknown error")},
      {"no record at all", {.null_record = true}, fail("Null response from Apple LLM")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the whole script also sets the counters back to zero for this case.
    g_script = c.script;
    EXPECT_EQ(process_text("system", "user", 7, kScripted), c.expected);
    EXPECT_EQ(g_script.calls, 1);
    EXPECT_EQ(g_script.max_words, 7);
    // Without a record there is nothing to give back, so the release function must not be called;
    // otherwise exactly one release, on failures too.
    EXPECT_EQ(g_script.releases, c.script.null_record ? 0 : 1);
  }
}

TEST(AppleIntelligenceWrapper, TextsWithANulByteNeverReachTheBridge) {
  using namespace std::string_view_literals;
  g_script = {};
  // The sv literals keep the embedded nul, which a plain C string would end at. Positions count
  // from zero and name the first nul: "sys" fills 0 to 2, giving 3, and "us\0er\0" gives 2
  // although another nul stands at 5.
  EXPECT_EQ(process_text("sys\0tem"sv, "user", 0, kScripted), fail("nul byte found in provided data at position: 3"));
  EXPECT_EQ(process_text("system", "us\0er\0"sv, 0, kScripted), fail("nul byte found in provided data at position: 2"));
  EXPECT_EQ(g_script.calls, 0);
}

TEST(AppleIntelligenceWrapper, TheLinkedStandInIsNeverAvailable) {
  EXPECT_FALSE(is_available());
  EXPECT_EQ(process_text("system", "user", 0), fail("Apple Intelligence is not currently available on this device."));
  // The linked release function has to accept null.
  free_apple_llm_response(nullptr);
}

}  // namespace
}  // namespace src_actions_apple_intelligence_test
}  // namespace vorsaline::apple_intelligence
