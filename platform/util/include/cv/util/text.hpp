#pragma once
// Byte-level text helpers shared by the layers that read outside input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cv::util {

// ASCII letters in lower case; every other byte (UTF-8 included) as it is, whatever the locale.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Length of the valid UTF-8 sequence starting at p (first byte >= 0x80, p < end), or 0 when it is not
// one: overlong forms, encoded surrogates and values past U+10FFFF are refused.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // encoded surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the maximal subpart of an ill-formed sequence starting at p (p < end): the longest start of
// a well-formed sequence found there, or 1 when no sequence can start with p[0]. Replacing each such
// part by one U+FFFD is what a WHATWG (JavaScript) decoder does.
inline std::size_t utf8_maximal_subpart(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t length = 0;           // of the whole sequence c would start
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n < length && p + n < end; ++n) {
    const unsigned char b = p[n];
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

// Whether the whole text is UTF-8; ASCII runs are skipped eight bytes at a time.
inline bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Whether every text in a JSON value (one of nlohmann's types), object keys included, is UTF-8: what is
// stored must read back as it was written, not with bad bytes replaced.
template <class Json>
bool utf8_everywhere(const Json& v) {
  if (v.is_string()) return valid_utf8(v.template get_ref<const typename Json::string_t&>());
  if (v.is_array()) {
    for (const auto& e : v)
      if (!utf8_everywhere(e)) return false;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!valid_utf8(it.key()) || !utf8_everywhere(it.value())) return false;
  }
  return true;
}

}  // namespace cv::util
