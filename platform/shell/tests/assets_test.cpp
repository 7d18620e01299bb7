/*
 * Tests the embedded web assets from the Brotli-compressed table up to the served response. What
 * EmbeddedUiAssets decodes, hashes and serves is compared with the files under kDist, read from
 * disk at run time, so the table and those files must stay in step. Script hashes taken from the
 * assets are then merged into a base policy, which documents carry as their
 * Content-Security-Policy and scripts and styles do not.
 */
#include <cv/shell/assets.hpp>
#include <cv/util/base64.hpp>
#include <cv/util/digest.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cv::shell::test {
const AssetTable& fixture_assets();
}

namespace {

using cv::shell::EmbeddedUiAssets;
using cv::shell::Policy;

const std::filesystem::path kDist = std::filesystem::path(CV_SOURCE_DIR) / "platform/shell/tests/fixture_dist";

// Binary mode keeps line breaks as stored, which the byte comparisons and hashes need. A file that
// cannot be opened gives an empty string, so a missing fixture shows up as a mismatch.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash_of(std::string_view text) {
  return "'sha256-" + cv::util::base64_encode(cv::util::sha256(text)) + "'";
}

// There is no script-src here, so the one in a served document's policy has to come from the
// widening step.
const Policy kPolicy = {{"default-src", "'self'"}, {"object-src", "'none'"}, {"style-src", "'self' 'unsafe-inline'"}};

TEST(EmbeddedAssets, EveryStreamDecodesToItsFile) {
  const EmbeddedUiAssets assets(cv::shell::test::fixture_assets());
  ASSERT_EQ(assets.entries().size(), 5u);
  for (const auto& a : assets.entries()) {
    const auto decoded = assets.find(a.key);
    ASSERT_TRUE(decoded) << a.key;
    // substr(1) drops the leading slash; with it the right-hand path would be absolute and replace
    // kDist instead of extending it.
    EXPECT_EQ(*decoded, file_text(kDist / std::string(a.key.substr(1)))) << a.key;
    // A very small file can grow when compressed, so up to 15 bytes over the decoded size is
    // accepted.
    EXPECT_LT(a.compressed.size(), a.decoded_size + 16) << a.key;
  }
  EXPECT_FALSE(assets.find("/missing.js"));
  EXPECT_FALSE(assets.find("index.html")) << "keys start with a slash";
}

TEST(EmbeddedAssets, ScriptHashesAreTheScriptFilesThenThePagesInlineScripts) {
  const EmbeddedUiAssets assets(cv::shell::test::fixture_assets());
  // The upper-case SCRIPT with a src has no hash; the two inline scripts do, in document order, with
  // their text exactly as written (the second keeps its line breaks and indentation).
  const std::vector<std::string> expected = {hash_of(file_text(kDist / "assets/app.js")),
                                             hash_of("document.documentElement.className=\"light\""),
                                             hash_of("\n  window.done = true;\n")};
  const auto got = assets.script_hashes("/index.html");
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
  // The opening quote and sha256- take 8 characters, the Base64 of a 32-byte digest 44, the
  // closing quote 1: 53.
  EXPECT_EQ(got[0].size(), 53u);
  EXPECT_EQ(assets.script_hashes("/about.html").size(), 1u) << "a page without inline scripts gets the global ones";
}

TEST(EmbeddedAssets, ServingFollowsThePathFallbacks) {
  const EmbeddedUiAssets assets(cv::shell::test::fixture_assets());
  const std::string index = file_text(kDist / "index.html");
  struct Case {
    std::string path, body, type;
    bool policy;
  };
  // A path without a matching asset gets index.html with status 200, not a 404. The query string
  // plays no part in the lookup, and %61 is decoded to "a", so /assets/%61pp.js finds app.js.
  const Case cases[] = {
      {"/", index, "text/html", true},
      {"", index, "text/html", true},
      {"/index.html", index, "text/html", true},
      {"/index.html/", index, "text/html", true},
      {"/servers", index, "text/html", true},           // a view's name: no asset, the document
      {"/servers/42?x=1", index, "text/html", true},
      {"/about", file_text(kDist / "about.html"), "text/html", true},
      {"/guide", file_text(kDist / "guide/index.html"), "text/html", true},
      {"/assets/style.css", file_text(kDist / "assets/style.css"), "text/css", false},
      {"/assets/%61pp.js", file_text(kDist / "assets/app.js"), "text/javascript", false},
      {"/assets/app.js?v=2", file_text(kDist / "assets/app.js"), "text/javascript", false},
      {"/../../etc/passwd", index, "text/html", true},  // never a file of the disk
  };
  for (const auto& c : cases) {
    const auto r = cv::shell::serve(assets, kPolicy, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy) << c.path;
  }
}

TEST(EmbeddedAssets, DocumentPolicyKeepsTheDirectivesAndAdmitsOnlyTheHashedScripts) {
  const EmbeddedUiAssets assets(cv::shell::test::fixture_assets());
  const auto r = cv::shell::serve(assets, kPolicy, "/");
  const auto h = assets.script_hashes("/index.html");
  EXPECT_EQ(*r.content_security_policy,
            "default-src 'self'; object-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                std::string(h[0]) + " " + std::string(h[1]) + " " + std::string(h[2]));
}

TEST(PolicyWidening, AnExistingScriptDirectiveIsWidenedOnceWithoutDuplicates) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-a'", "'sha256-b'"};
  struct Case {
    Policy policy;
    std::string expected;
  };
  // In the second case 'self' is already present and is not repeated, and script-src keeps its
  // place before img-src; in the third, 'self' is added after the existing source.
  const Case cases[] = {
      {{}, "script-src 'self' 'sha256-a' 'sha256-b'"},
      {{{"script-src", "'self'"}, {"img-src", "data:"}}, "script-src 'self' 'sha256-a' 'sha256-b'; img-src data:"},
      {{{"script-src", "https://x"}}, "script-src https://x 'self' 'sha256-a' 'sha256-b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::shell::policy_with_script_hashes(c.policy, hashes), c.expected);
}

TEST(EmbeddedAssets, DamagedOrMisSizedStreamsDecodeToNothing) {
  const auto& a = cv::shell::test::fixture_assets().assets[0];
  EXPECT_TRUE(cv::shell::brotli_decode(a.compressed, a.decoded_size));
  // The size must match exactly: one byte less or more fails, although the stream itself is
  // intact.
  EXPECT_FALSE(cv::shell::brotli_decode(a.compressed, a.decoded_size - 1));
  EXPECT_FALSE(cv::shell::brotli_decode(a.compressed, a.decoded_size + 1));
  EXPECT_FALSE(cv::shell::brotli_decode(a.compressed.substr(0, a.compressed.size() / 2), a.decoded_size));
}

}  // namespace
