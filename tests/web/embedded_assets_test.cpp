/*
 * Compares the front end packed into the program with the build output it came from, and checks
 * how it is served: lookup by path, unpacking, content type and security policy. find_asset gives
 * the packed entry or null, and unpack turns an entry into bytes or an error, so the tests check
 * the first before using the second. The build output must be present on disk when the tests run.
 */
#include "src/web/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/file_util.h"
#include "tests/support/fixtures.h"

namespace vorsaline::web {
namespace web_embedded_assets_test {
namespace {

// Works in both directions: each file on disk must be found with equal bytes, and the equal count
// at the end rules out an asset left over from a file that no longer exists.
TEST(EmbeddedAssets, BothEntryPagesAndEveryBuiltFileUnpackToTheBuildOutput) {
  const auto dist = testing::build_dir() / "frontend" / "dist";
  ASSERT_NE(find_asset("/index.html"), nullptr);
  ASSERT_NE(find_asset("/src/overlay/index.html"), nullptr);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Asset paths are relative to the build output, with forward slashes and one in front:
    // src/overlay/index.html becomes /src/overlay/index.html.
    const std::string path = "/" + e.path().lexically_relative(dist).generic_string();
    const EmbeddedAsset* asset = find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    // Packing can make a tiny file slightly larger, so up to 15 bytes of growth are accepted.
    EXPECT_LT(asset->compressed.size(), asset->size + 16) << path;
    auto bytes = unpack(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, *read_file(e.path())) << path;
  }
  EXPECT_EQ(embedded_assets().size(), files);
}

TEST(EmbeddedAssets, EachPageLoadsItsOwnCodeAndTheSharedChunk) {
  for (auto [page, code] : {std::pair{"/index.html", "/assets/main-"}, std::pair{"/src/overlay/index.html", "/assets/overlay-"}}) {
    auto html = unpack(*find_asset(page));
    ASSERT_TRUE(html);
    // Built script names go on after the dash, so the search is for the fixed beginning only.
    EXPECT_NE(html->find(std::string("src=\"") + code), std::string::npos) << page;
    EXPECT_NE(html->find("href=\"/assets/webview-"), std::string::npos) << page;
    // No inline script: the policy allows scripts from the app's own origin only.
    EXPECT_EQ(html->find("<script>"), std::string::npos) << page;
  }
}

// Paths are not tidied up before the lookup: a missing slash, dot segments, other case, a query or
// a folder name finds nothing, and / does not stand for the index page.
TEST(EmbeddedAssets, LookupIsByExactPathOnly) {
  for (std::string_view path : {"index.html", "/index.html/", "//index.html", "/./index.html", "/assets/../index.html",
                                "/src/overlay/../../index.html", "/../index.html", "/INDEX.HTML", "/index.html%00",
                                "/index.html?x=1", "/", "", "/src/overlay/", "/src/overlay", "/assets"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
  // The length 12 takes in the zero byte after the 11 characters. Without it the string would end
  // at the zero and the lookup would find the real page.
  std::string with_nul("/index.html\0", 12);
  EXPECT_EQ(find_asset(with_nul), nullptr);
}

TEST(EmbeddedAssets, DamagedDataIsAnErrorNotAShortFile) {
  const EmbeddedAsset& real = *find_asset("/index.html");
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  // The claimed size is the real one, so the refusal has to come from the data itself.
  EXPECT_FALSE(unpack(EmbeddedAsset{"/x.html", garbage, real.size}));
  // A valid stream claimed to be longer than it is.
  EXPECT_FALSE(unpack(EmbeddedAsset{real.path, real.compressed, real.size + 1}));
}

// The type goes by what follows the last dot in the last part of the path. A dot in a folder name
// does not count, archive.js.gz is judged by gz, and a bare .js still counts as a script.
TEST(EmbeddedAssets, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/main-abc.css", "text/css; charset=utf-8"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/icon.png", "image/png"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/data.json", "application/json"},
      {"/assets/noext", "application/octet-stream"},
      {"/assets.js/noext", "application/octet-stream"},
      {"/assets/archive.js.gz", "application/octet-stream"},
      {"/assets/.js", "text/javascript; charset=utf-8"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
  // No embedded file may fall back to the general type, so a new kind of file in the build needs
  // an entry in the type table first.
  for (const auto& a : embedded_assets()) EXPECT_NE(content_type_for(a.path), "application/octet-stream") << a.path;
}

TEST(EmbeddedAssets, ContentSecurityPolicyText) {
  // The whole text is compared, so even a change in the order of the directives has to be repeated
  // here.
  EXPECT_EQ(content_security_policy(),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "media-src blob:; font-src 'self'; connect-src vorsaline-recording:; object-src 'none'; "
            "frame-src 'none'; base-uri 'none'; form-action 'none'");
  auto html = unpack(*find_asset("/index.html"));
  ASSERT_TRUE(html);
  // The page must carry a policy tag of its own; its content is not compared with the text above.
  EXPECT_NE(html->find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
}

}  // namespace
}  // namespace web_embedded_assets_test
}  // namespace vorsaline::web
