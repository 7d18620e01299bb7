/*
 * Reads, prints and orders semantic versions. Parsing cuts the text from its end: build metadata
 * first, then the pre-release, then the three core numbers, so each step sees only what the one
 * before left over. Printing joins the same parts again. Ordering relies on what parsing refused,
 * such as leading zeros, and leaves build metadata out.
 */
#include <cv/updater/version.hpp>

#include <algorithm>
#include <charconv>
#include <tuple>

namespace cv::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// The pieces are views into `s`, so its text must outlive them. Empty pieces are kept: "a..b"
// gives "a", "" and "b", and "" gives one empty piece, which is how callers come to refuse doubled
// dots and missing identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// Numeric identifiers compare as numbers of any length (they carry no leading zeros), below alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // "2" is below "11" by length alone; equal lengths compare digit by digit. Nothing is
    // converted, so nothing can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected("Invalid version \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view rest = text;
  Version v;
  // The '+' is cut off before '-' is looked for, since build metadata may hold a '-': "1.0.0+a-b"
  // has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return invalid("bad build metadata");
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Only the first '-' separates; "1.0.0-a-b" has the one identifier "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && leading_zero(id))) return invalid("bad pre-release identifier");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return invalid("expected major.minor.patch");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_digits(core[i]) || leading_zero(core[i])) return invalid("bad number");
    auto [end, ec] = std::from_chars(core[i].data(), core[i].data() + core[i].size(), *fields[i]);
    if (ec != std::errc{} || end != core[i].data() + core[i].size()) return invalid("number too large");
  }
  return v;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out.append("-").append(join(pre));
  if (!build.empty()) out.append("+").append(join(build));
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // false orders below true, so the side that has a pre-release is the lower one; two releases are
  // equal here.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // the release is higher
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list is higher: alpha is below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace cv::updater
