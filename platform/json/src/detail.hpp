#pragma once
// Pieces shared by the reader, the writers and typed reading.
#include <cv/json/json.hpp>
#include <cv/util/text.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cv::json::detail {

// Object (by the address of its member map) -> keys that occurred more than once in the text.
using DuplicateMap = std::unordered_map<const void*, std::vector<std::string>>;

struct Source {
  std::string text;
  Value root;
  DuplicateMap duplicates;
  DecodeOptions options;
  bool has_text = false;
};

// Reads `text` into `out` strictly, as parse() does but for the nesting (up to kPeerDepth levels with
// `peer_depth`); `dups` (may be null) collects duplicate members of objects.
std::expected<void, ParseError> parse_into(std::string_view text, Value& out, DuplicateMap* dups, bool peer_depth);

// Line/column of the byte index `i` (bytes before it on its line).
ParseError position_of_index(std::string_view text, std::size_t i, std::string description);

// First byte in [p, end) that is '"', '\\', a control character or not ASCII.
inline const char* scan_plain(const char* p, const char* end) {
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (k01 * '"');
    const std::uint64_t b = w ^ (k01 * '\\');
    // Only the lowest flagged byte is exact; that is the one we take.
    const std::uint64_t m = (w & k80) | ((w - k01 * 0x20) & ~w & k80) | ((q - k01) & ~q & k80) |
                            ((b - k01) & ~b & k80);
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return end;
}

using cv::util::utf8_maximal_subpart;
using cv::util::utf8_sequence;

// Appends the shortest round-trip text of a finite double in the writers' form.
void append_double(std::string& out, double d);

}  // namespace cv::json::detail
