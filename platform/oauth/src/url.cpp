#include <cv/oauth/url.hpp>

#include <cv/url/url.hpp>

#include <cctype>

namespace cv::oauth {

// Read as the browser and the HTTP client read it; plain http only to a host that is loopback as written,
// since any other spelling may name, or resolve to, a host elsewhere.
bool is_allowed_endpoint(std::string_view url) {
  auto u = cv::url::parse_http(url);
  if (!u || u->has_credentials() || u->host.empty()) return false;
  return u->scheme == "https" || cv::url::is_loopback_as_written(*u);
}

std::string redact_url(std::string_view url) {
  if (auto u = cv::url::parse(url)) {
    // An opaque path ("user:secret@host" reads as one) is where a user part would be.
    if (u->opaque_path) return u->scheme + ":";
    u->username.clear();
    u->password.clear();
    u->query.reset();
    u->fragment.reset();
    return u->href();
  }
  // Text that is no URL: at most the scheme and a host that reads as one, taken from between the last
  // '@' and the port or path, so that no part of a user part shows.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  auto u = cv::url::parse(std::string(url.substr(0, colon)) + "://" + std::string(host));
  if (!u || u->host.empty()) return {};
  return u->scheme + "://" + u->host;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_body(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

}  // namespace cv::oauth
