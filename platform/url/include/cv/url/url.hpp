#pragma once

// URLs read the way a browser reads them (the WHATWG URL Standard, absolute URLs without a base), so that
// what a check accepts and what a connection reaches are the one parse of the same text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::url {

enum class HostKind { None, Empty, Domain, IPv4, IPv6, Opaque };

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;      // serialized: a domain, dotted IPv4, "[v6]" with brackets, or an opaque host
  std::string host_text; // the host as the input wrote it (tabs and newlines dropped), before any decoding
  std::optional<std::uint16_t> port;  // absent when none is written or it is the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; an opaque path is the one element
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The written port, or the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // "/a/b" (or the opaque path), "?query" when present: an origin-form request target.
  std::string path_and_query() const;
  // Host, and ":port" when one is not the default: the value of an HTTP Host field.
  std::string host_and_port() const;
  std::string href() const;
};

// The longest text read as a URL, far beyond any server address or OAuth endpoint. Reading a host costs
// time that grows with the square of its labels, so longer text is refused before any of it is read.
inline constexpr std::size_t kMaxLength = 64 * 1024;

// Fails with a short reason when a browser would not take the text as an absolute URL, or when the text
// is longer than kMaxLength.
std::expected<Url, std::string> parse(std::string_view text);

// An absolute URL with scheme http or https and a host.
std::expected<Url, std::string> parse_http(std::string_view text);

// Loopback by its written text alone: "localhost", a dotted-decimal IPv4 address in 127.0.0.0/8 or
// "[::1]". Other spellings that a resolver or browser might still take for loopback (trailing dots,
// numeric forms, percent-encoding) do not count, since what they reach is not plain from the text.
bool is_loopback_as_written(const Url& url);

// The name-value pairs of application/x-www-form-urlencoded text, such as a query without its '?', in
// their order: '+' read as a blank and percent-escapes decoded; a name without '=' has the empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// As form_pairs, but nothing when a '%' starts no escape or a decoded name or value is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> strict_form_pairs(std::string_view text);

// The URL without its query, fragment and user part, for log records and error texts; of text that is
// no URL, at most its scheme and host.
std::string redact(std::string_view url);

// The refusal of text that does not parse: "invalid URL: " and its redaction, or, when no part of it can
// be shown safely, a note that it is withheld.
std::string invalid_url_message(std::string_view url);

}  // namespace cv::url
