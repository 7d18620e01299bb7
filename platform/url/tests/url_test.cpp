#include <cv/url/url.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::url {
namespace {

TEST(RedactUrl, DropsQueryFragmentAndUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9/mcp?access_token=s3cret", "http://127.0.0.1:9/mcp"},
      {"https://user:s3cret@host/mcp#frag", "https://host/mcp"},
      {"https://host/mcp/", "https://host/mcp/"},
      {"https://alice:s3cret@host/a b", "https://host/a%20b"},
      {"https://alice:s3cret@host", "https://host/"},
      {"https://alice@host:8443/p?code=s3cret#s3cret", "https://host:8443/p"},
      {"https://a@b:s3cret@host/", "https://host/"},
      {"  HTTPS:\\\\alice:s3cret@Host\\mcp?x=s3cret", "https://host/mcp"},
      {"foo://alice:s3cret@host/p", "foo://host/p"},
      // A path that is not a hierarchy holds all of it, user part included.
      {"alice:s3cret@host/mcp", "alice:"},
      {"mailto:alice@s3cret.example?subject=s3cret", "mailto:"},
      // Text that is no URL: the scheme and the host at most.
      {"https://alice:s3cret@host:99999/a?s3cret", "https://host"},
      {"https://x@y:s3cret@Host:bad/a#s3cret", "https://host"},
      {"https://alice:s3cret@[::1]:x/", "https://[::1]"},
      {"https://alice:s3cret@ho st/a b", ""},
      {"https://alice:s3cret@/a", ""},
      {"https://alice:s3cret@xn--/", ""},
      {"https://alice:s3cret@[::1/", ""},
      {"not a url ?token=s3cret", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact(in), out) << in;
}

TEST(Loopback, OnlyThePlainSpellingsCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:3001/authorize", true},
      {"http://127.255.0.9/", true},
      {"http://localhost:80/", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8080/", true},
      {"  http://127.0.0.1/x\n", true},  // blanks around the text are not part of the host
      // trailing labels and dots
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1.evil.example:8080/authorize", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1./", false},
      {"http://localhost./", false},
      {"http://127.0.0.1../", false},
      // numeric forms a resolver or browser reads as 127.0.0.1
      {"http://2130706433/", false},
      {"http://0x7f000001/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.1/", false},
      {"http://127.0.0.01/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"http://127.0.0.1%2eevil.example/", false},
      {"http://%6cocalhost/", false},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", false},  // full-width digits
      // the host is what follows the userinfo
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.1:80@evil.example/", false},
      // IPv6 forms
      {"http://[0:0:0:0:0:0:0:1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::127.0.0.1]/", false},
      {"http://[::2]/", false},
      // other hosts
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://0.0.0.0/", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto u = parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(is_loopback_as_written(*u), loopback) << text;
  }
}

// What an HTTP client takes from a URL: the host it connects to, the port, the Host field and the target.
TEST(HttpTarget, ConnectsToTheHostTheUrlNames) {
  struct Case {
    std::string text, host, host_field, target;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1.evil.example/a", "127.0.0.1.evil.example", "127.0.0.1.evil.example", "/a", 80},
      {"  HTTP://Example.COM:8080/mcp \n", "example.com", "example.com:8080", "/mcp", 8080},
      {"https://h:443", "h", "h", "/", 443},
      {"http:h\\a\\b?x y#frag", "h", "h", "/a/b?x%20y", 80},
      {"http://[::1]:9/p/../q", "[::1]", "[::1]:9", "/q", 9},
      {"http://0x7f.1/", "127.0.0.1", "127.0.0.1", "/", 80},
      {"https://b\xc3\xbc" "cher.de/\xc3\xa9", "xn--bcher-kva.de", "xn--bcher-kva.de", "/%C3%A9", 443},
      {"http://user:pw@h/", "h", "h", "/", 80},
  };
  for (const auto& c : cases) {
    auto u = parse_http(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->host_and_port(), c.host_field) << c.text;
    EXPECT_EQ(u->path_and_query(), c.target) << c.text;
    EXPECT_EQ(u->port_or_default(), c.port) << c.text;
  }
}

TEST(HttpTarget, RefusesOtherSchemesAndUnreadableText) {
  for (const std::string text : {"ftp://h/", "file:///etc/passwd", "foo://h/", "mailto:a@b", "h/x", "http://",
                                 "http://a b/", "http://h:99999/", "http://xn--/", "http://ex%ff.com/",
                                 "http://a\xe3\x80\x80" "b/", "http://[::1/", "http://1.2.3.256/"})
    EXPECT_FALSE(parse_http(text)) << text;
}

// Form text as a browser reads it (the OAuth callback), and strictly (the connector's query), where a
// malformed escape or bytes that are not UTF-8 refuse the whole text.
TEST(FormPairs, LenientAndStrictReadTheSameWellFormedText) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs lenient;
    std::optional<Pairs> strict;
  };
  const std::vector<Case> cases = {
      {"code=a+b%2B%3D&state=x&&flag", {{"code", "a b+="}, {"state", "x"}, {"flag", ""}},
       Pairs{{"code", "a b+="}, {"state", "x"}, {"flag", ""}}},
      {"a=1&a=2&n%C3%A9=%C3%A9", {{"a", "1"}, {"a", "2"}, {"n\xc3\xa9", "\xc3\xa9"}},
       Pairs{{"a", "1"}, {"a", "2"}, {"n\xc3\xa9", "\xc3\xa9"}}},
      {"", {}, Pairs{}},
      {"id=%zz", {{"id", "%zz"}}, std::nullopt},
      {"id=50%", {{"id", "50%"}}, std::nullopt},
      {"id%4=1", {{"id%4", "1"}}, std::nullopt},
      {"id=%FF", {{"id", "\xff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_pairs(c.text), c.lenient) << c.text;
    EXPECT_EQ(strict_form_pairs(c.text), c.strict) << c.text;
  }
}

// Text past the bound is refused before any of it is read; what is within it parses as usual.
TEST(Bound, TextPastTheBoundIsRefused) {
  auto sized = [](std::string head, std::size_t size) {
    head.resize(size, 'a');
    return head;
  };
  auto labels = [](std::string_view label, std::size_t size) {
    std::string text = "http://";
    while (text.size() + label.size() + 1 <= size) text += label;
    return text + "/";
  };
  struct Case {
    std::string name, text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"a path up to the bound", sized("http://h/", kMaxLength), true},
      {"a path one byte past it", sized("http://h/", kMaxLength + 1), false},
      {"blanks around it count", "  " + sized("http://h/", kMaxLength - 1), false},
      {"a host of non-ASCII labels within it", labels("\xc3\xbc.", kMaxLength), true},
      {"a host of non-ASCII labels of 1 MB", labels("\xc3\xbc.", 1 << 20), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.parses) << c.name;
    EXPECT_EQ(parse_http(c.text).has_value(), c.parses) << c.name;
  }
  // Its redaction reads no more of it than the bound either.
  EXPECT_EQ(redact(labels("\xc3\xbc.", 1 << 20)), "");
}

}  // namespace
}  // namespace cv::url
