/*
 * Tests the table of embedded web assets: lookup by exact path, decompression to the recorded
 * size, and the content type and security headers sent with each file. The contents helper turns a
 * missing or undecompressable asset into a marker string, so a comparison fails with a readable
 * value instead of crashing.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kw {
namespace {

std::string contents(std::string_view path) {
  const EmbeddedAsset* asset = find_asset(path);
  if (asset == nullptr)
    return "<missing>";
  Result<std::string> bytes = decompress_asset(*asset);
  return bytes ? *bytes : "<damaged>";
}

TEST(EmbeddedAssets, HoldTheBuiltPageAndItsMedia) {
  const std::string page = contents("/index.html");
  EXPECT_NE(page.find("<title>Kestrova Work</title>"), std::string::npos);
  // Each media file is checked by its leading signature bytes, which shows decompression gave back
  // the real file.
  EXPECT_EQ(contents("/logo.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(contents("/hq720.jpg").substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(contents("/code-bg.mp4").substr(4, 4), "ftyp");

  // The page loads exactly the hashed script and style sheet that are in the table.
  int scripts = 0;
  int styles = 0;
  // Only hashed build outputs live under /assets/, and each must appear quoted in the page; the
  // counts then prove exactly one script and one style sheet.
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (!asset.path.starts_with("/assets/"))
      continue;
    const std::string name(asset.path);
    EXPECT_NE(page.find("\"" + name + "\""), std::string::npos) << name;
    scripts += name.ends_with(".js");
    styles += name.ends_with(".css");
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(EmbeddedAssets, AreStoredCompressedAndSortedForLookup) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  // The table must be ordered by path, the ordering the test's name ties to lookup.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  const EmbeddedAsset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  // The page must be smaller compressed, so the table really stores compressed data.
  EXPECT_LT(page->compressed_size, page->size);
  for (const EmbeddedAsset& asset : table) {
    Result<std::string> bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
  }
}

TEST(EmbeddedAssets, FindOnlyExactPaths) {
  // Only "/" is an alias, for the page; changed case, trailing or doubled slashes, dot segments
  // and directory prefixes all miss.
  EXPECT_EQ(find_asset("/"), find_asset("/index.html"));
  for (const char* path : {"", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
                           "//index.html", "/assets", "/assets/", "/../index.html", "/nope.js"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, ReportDamagedDataInsteadOfServingIt) {
  const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Fields are path, compressed bytes, compressed size and expected size; six arbitrary bytes must
  // not decompress, and the error names the path.
  const EmbeddedAsset damaged{"/broken.js", garbage, sizeof garbage, 100};
  const Result<std::string> bytes = decompress_asset(damaged);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "the embedded file /broken.js is damaged");

  // A size that does not match what the data holds is damage too.
  const EmbeddedAsset& page = *find_asset("/index.html");
  // Real compressed data with a size one larger must also fail, so the recorded size is checked
  // against the output.
  const EmbeddedAsset wrong_size{page.path, page.compressed, page.compressed_size, page.size + 1};
  EXPECT_FALSE(decompress_asset(wrong_size));
}

TEST(ContentTypes, FitTheFileName) {
  // The type follows the last extension of the last segment, ignoring case: .JPEG matches, while
  // .tar.gz and a .js folder name give the generic type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-B43pPCAB.js", "text/javascript; charset=utf-8"},
      {"/assets/index-C2VsZZpD.css", "text/css; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/hq720.jpg", "image/jpeg"},
      {"/PHOTO.JPEG", "image/jpeg"},
      {"/code-bg.mp4", "video/mp4"},
      {"/icon.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/folder.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(ContentTypes, AreSentAsAHeaderWithThePolicy) {
  const HeaderList headers = asset_response_headers("/assets/index-1.js");
  const auto value = [&](std::string_view name) {
    for (const auto& [key, text] : headers) {
      if (key == name)
        return text;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(value("X-Content-Type-Options"), "nosniff");
  const std::string policy = value("Content-Security-Policy");
  for (const char* directive :
       {"default-src 'none'", "script-src 'self'", "style-src 'self'",
        "media-src 'self' blob:", "connect-src 'self'", "object-src 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // Images only from the app itself: no remote hosts, no wildcard.
  EXPECT_NE(policy.find("img-src 'self' data: blob:;"), std::string::npos);
  // No scheme, wildcard or unsafe keyword may appear anywhere in the policy.
  EXPECT_EQ(policy.find("http"), std::string::npos);
  EXPECT_EQ(policy.find('*'), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace kw
