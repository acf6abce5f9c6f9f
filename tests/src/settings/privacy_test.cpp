/*
 * Two table tests over address strings. The first pins how url_host cuts a host out of text: the
 * scheme is optional, user info, port, path, query and fragment fall away, and a blank host gives
 * nullopt. The second pins is_local_address, which answers for the host the HTTP client would
 * reach.
 */
#include "src/settings/privacy.h"

#include <gtest/gtest.h>

namespace vorsaline::privacy_posture {
namespace src_settings_privacy_test {
namespace {

TEST(UrlHost, TextRule) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://API.Example.COM:8443/v1/chat?x=1", "api.example.com"},
      {"https://user@name:pw@Host.example:80/path", "host.example"},
      {"http://[::1]:8080/v1", "[::1]"},
      {"http://[FE80::1]/", "[fe80::1]"},
      {"localhost:11434", "localhost"},
      {"example.com", "example.com"},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://example.com?q=1", "example.com"},
      {"https://example.com#frag", "example.com"},
      {"https:// Example.org :1/", "example.org"},
      {"https://\u00c9COLE.fr/", "\u00e9cole.fr"},
      {"http://evil.example\\@127.0.0.1/", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(UrlHost, LocalityAgreesWithTheHttpClientsParser) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8000/v1", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:1234/v1", true},
      {"http://LOCALHOST/", true},
      {"http://0.0.0.0:9/", true},
      {"http://[::1]:11434/v1", true},
      {"localhost:11434", true},
      {"https://api.openai.com/v1", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.evil.example/", false},
      {"apple-intelligence://local", false},
      {"", false},
      // The text rule sees 127.0.0.1 in these; what the client would connect to decides. libcurl
      // takes "evil.example\" as the user here, so it connects to the loopback address.
      {"http://evil.example\\@127.0.0.1/", true},
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://127.0.0.1 @evil.example/", false},
      {"http://127.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace src_settings_privacy_test
}  // namespace vorsaline::privacy_posture
