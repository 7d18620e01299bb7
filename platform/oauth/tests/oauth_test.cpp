/*
 * Checks the OAuth helpers against fixed inputs and exact results: reading a Bearer challenge,
 * judging endpoint addresses, encoding forms, deriving a PKCE challenge and wording errors. The
 * larger tests walk a table of cases, so a new case is usually one more row. The tests share no
 * state, and their order does not matter.
 */
#include <cv/oauth/challenge.hpp>
#include <cv/oauth/client.hpp>
#include <cv/oauth/url.hpp>

#include <gtest/gtest.h>

namespace cv::oauth {
namespace {

TEST(BearerChallenge, ReadsTheBearerParamsWhereverTheChallengeStands) {
  struct Case {
    const char* header;
    // Nothing means the header holds no Bearer challenge; an empty map means there is one, but
    // without a parameter that could be read.
    std::optional<std::map<std::string, std::string>> params;
  };
  // The bare "Bearer" and the unterminated quote both expect an empty map: a broken parameter is
  // dropped while the challenge itself still counts.
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource", scope="files:read")",
       {{{"resource_metadata", "https://mcp.example.com/.well-known/oauth-protected-resource"}, {"scope", "files:read"}}}},
      // Another scheme first, a comma inside quotes, an escaped quote, spaces around '=' and upper-case names.
      {R"(Basic realm="a, b", bearer error = "invalid_token", Error_Description="say \"no\"", scope=read)",
       {{{"error", "invalid_token"}, {"error_description", "say \"no\""}, {"scope", "read"}}}},
      {"Bearer", {{}}},
      {"DPoP algs=\"ES256\", Bearer realm=x", {{{"realm", "x"}}}},
      {"Negotiate abc123==, Bearer realm=\"r\"", {{{"realm", "r"}}}},
      {"Basic realm=\"x\"", std::nullopt},
      {"", std::nullopt},
      {"Bearer realm=\"unterminated", {{}}},
  };
  for (const auto& c : cases) {
    auto got = bearer_challenge(c.header);
    // ASSERT rather than EXPECT: it leaves the test on a mismatch, so *c.params below is read only
    // when it holds a map.
    ASSERT_EQ(got.has_value(), c.params.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->params, *c.params) << c.header;
    }
  }
}

TEST(AllowedEndpoint, OnlyHttpsOrLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://as.example.com/authorize", true},
      {"https://as.example.com:8443/a?b=c", true},
      {"http://127.0.0.1:3001/authorize", true},
      {"http://127.9.0.1/authorize", true},
      {"http://localhost:3001/authorize", true},
      {"http://LOCALHOST/authorize", true},
      {"http://[::1]:80/authorize", true},
      {"http://as.example.com/authorize", false},
      {"http://10.0.0.1/authorize", false},
      {"http://localhost.evil.com/authorize", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vscode://extension/run?x", false},
      {"--help", false},
      {"-https://as.example.com", false},
      {"https://user:pw@as.example.com/", false},
      {"https://", false},
      {"", false},
      // Hosts that look like loopback without being it as written: over http they go nowhere.
      {"http://127.0.0.1.evil.example/authorize", false},
      {"http://127.0.0.1.evil.example:8080/authorize", false},
      {"http://127.0.0.1./authorize", false},
      {"http://localhost./authorize", false},
      {"http://2130706433/authorize", false},
      {"http://0x7f.0.0.1/authorize", false},
      {"http://0177.0.0.1/authorize", false},
      {"http://127.1/authorize", false},
      {"http://127.0.0.1%2eevil.example/authorize", false},
      {"http://%31%32%37.0.0.1/authorize", false},
      {"http://127.0.0.1@evil.example/authorize", false},
      {"http://[::ffff:127.0.0.1]/authorize", false},
      {"http://[0:0:0:0:0:0:0:1]/authorize", false},
      {"http:\\\\127.0.0.1.evil.example\\authorize", false},
      // The same names over https are ordinary hosts.
      {"https://127.0.0.1.evil.example/authorize", true},
      {"  https://as.example.com/authorize\n", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_endpoint(url), allowed) << url;
}

TEST(FormEncoding, EncodesEverythingButTheUnreservedFormSet) {
  // A space turns into '+', so a literal '+' has to become %2B to stay distinct; '~' is encoded
  // too, while '*', '-', '.' and '_' stay.
  EXPECT_EQ(form_encode("a b+c/d?e=f&g~h*i-j.k_l"), "a+b%2Bc%2Fd%3Fe%3Df%26g%7Eh*i-j.k_l");
  // Encoding works byte by byte: the two UTF-8 bytes of one character give two escapes.
  EXPECT_EQ(form_encode("\xc3\xa9"), "%C3%A9");
  // The '&' inside the value becomes %26, which leaves the bare '&' as separator between pairs
  // only.
  EXPECT_EQ(form_body({{"code", "a b"}, {"state", "x&y"}}), "code=a+b&state=x%26y");
}

TEST(Pkce, S256OfTheVerifier) {
  // The challenge is the SHA-256 of the verifier's text in unpadded base64url, so its 32 bytes
  // give 43 characters and no '='.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ErrorText, KindsDisplayTheirFixedTexts) {
  using K = Error::Kind;
  // The braces fill kind, detail and received in that order; rows for kinds with a fixed sentence
  // stop after the kind.
  const std::pair<Error, const char*> cases[] = {
      {{K::AuthorizationRequired}, "OAuth authorization required"},
      {{K::RegistrationFailed, "x"}, "Registration failed: x"},
      {{K::RefreshTokenRejected, "expired"}, "OAuth refresh token was rejected: expired"},
      {{K::PkceUnsupported}, "Authorization server does not support the required PKCE code challenge method (S256)"},
      {{K::IssuerMismatch, "https://a", "https://b"}, "Authorization server issuer mismatch: expected https://a, received https://b"},
      {{K::IssuerMissing, "https://a"}, "Authorization server response missing required issuer: expected https://a"},
      {{K::CredentialStoreFailed, "db"}, "OAuth credential store failed: db"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

}  // namespace
}  // namespace cv::oauth
