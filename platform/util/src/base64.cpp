/*
 * Converts between bytes and Base64 text on top of OpenSSL's block functions. Both decoders end in
 * decode_checked, which checks length, alphabet and padding before OpenSSL sees the text; the
 * URL-safe pair translates the two differing characters and the padding around that standard form.
 */
#include <cv/util/base64.hpp>

#include <openssl/evp.h>

#include <algorithm>

namespace cv::util {

namespace {

bool is_std_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// `text` is padded and checked by the caller.
std::expected<std::string, std::string> decode_checked(std::string_view text, const char* error) {
  if (text.size() % 4 != 0) return std::unexpected(error);
  // At most two trailing '=' count as padding; a third falls into the alphabet check below, so
  // "A===" is refused.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), is_std_char))
    return std::unexpected(error);
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(error);
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // One byte more than the text, for the NUL that EVP_EncodeBlock writes after it: 4 bytes give 8
  // characters, so 9 are allocated and cut to 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode_checked(text, "invalid base64");
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  static constexpr const char* kError = "invalid base64url";
  std::string s(text);
  for (char& c : s) {
    // Refused before the translation, after which they could not be told from '-' and '_'.
    if (c == '+' || c == '/') return std::unexpected(kError);
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::unexpected(kError);
  if (s.find('=') == std::string::npos) s.append((4 - s.size() % 4) % 4, '=');
  return decode_checked(s, kError);
}

}  // namespace cv::util
