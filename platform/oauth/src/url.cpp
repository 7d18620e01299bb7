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
