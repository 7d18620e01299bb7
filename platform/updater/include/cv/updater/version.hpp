// Semantic Versioning 2.0.0: parsing, the text form and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cv::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers, ignored by precedence

  // Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
  static std::expected<Version, std::string> parse(std::string_view text);
  // "1.2.3-rc.1+build.5"
  std::string text() const;

  // Precedence: build metadata is ignored, a pre-release is lower than its release.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace cv::updater
