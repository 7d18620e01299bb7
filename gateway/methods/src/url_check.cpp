// The "Invalid URL format" check: whether a text parses as an absolute URL the way a browser's URL parser
// (the WHATWG URL Standard, no base) takes it. Browsers accept more than RFC 3986: surrounding blanks,
// tabs and newlines inside, backslashes for slashes, raw spaces and non-ASCII text that they
// percent-encode, "http:host" without slashes, numeric IPv4 forms. Only what makes the parser fail is
// refused here; Boost.URL checks the IP literals.
#include <cv/gateway/methods/operations.hpp>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::gateway::methods {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (is_digit(c)) digit = c - '0';
    else if (base == 16 && is_hex(c)) digit = lower(c) - 'a' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return std::uint64_t{1} << 40;  // too large; reported as such below
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const auto dot = h.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

bool valid_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

bool valid_ipv6(std::string_view literal) {  // without the brackets
  return boost::urls::grammar::parse(literal, boost::urls::ipv6_address_rule).has_value();
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// A host of a special scheme ("http", "file", ...): an IPv6 literal, an IPv4 form, or a domain.
bool valid_special_host(std::string_view host) {
  if (host.starts_with('[')) return host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
  const std::string domain = percent_decode(host);
  if (domain.empty()) return false;
  for (const char c : domain)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  if (ends_in_number(domain)) return valid_ipv4(domain);
  return true;
}

bool valid_opaque_host(std::string_view host) {
  if (host.starts_with('[')) return host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
  for (const char c : host)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return false;
  return true;
}

bool valid_port(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint64_t v = 0;
  for (const char c : port) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// "user:pass@host:port" of a URL with an authority.
bool valid_authority(std::string_view authority, bool special) {
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  bool has_port = false;
  const auto close = host_port.rfind(']');
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    has_port = true;
  }
  if (has_port && !valid_port(port)) return false;
  if (special) return valid_special_host(host);
  if (host.empty()) return !has_port && at == std::string_view::npos;
  return valid_opaque_host(host);
}

std::string_view until_any(std::string_view s, std::string_view stops) {
  const auto end = s.find_first_of(stops);
  return end == std::string_view::npos ? s : s.substr(0, end);
}

}  // namespace

bool is_absolute_url(std::string_view raw) {
  // Surrounding C0 controls and blanks go; tabs and newlines anywhere are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  if (s.empty() || !is_alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += lower(s[k]);
  std::string rest = s.substr(i + 1);

  constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  const bool special = std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
  if (!special) {
    if (!rest.starts_with("//")) return true;  // an opaque or plain path: anything goes
    return valid_authority(until_any(std::string_view(rest).substr(2), "/?#"), false);
  }
  // Special schemes read a backslash as a slash before the query.
  const auto query = rest.find_first_of("?#");
  std::replace(rest.begin(), query == std::string::npos ? rest.end() : rest.begin() + query, '\\', '/');
  if (scheme == "file") {
    if (!rest.starts_with("//")) return true;
    const auto host = until_any(std::string_view(rest).substr(2), "/?#");
    return host.empty() || valid_special_host(host);
  }
  std::string_view after = rest;
  while (after.starts_with('/')) after.remove_prefix(1);
  return valid_authority(until_any(after, "/?#"), true);
}

}  // namespace cv::gateway::methods
