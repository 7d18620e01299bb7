// The update manifest that the publisher serves at the update endpoint:
//   {"version": "0.0.40", "notes": "...", "pub_date": "2026-01-05T07:08:09Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
// "name" stands in for a missing "version" and a leading "v" is dropped; "notes" and "pub_date" may be absent
// or null; without "platforms" the top-level "url" and "signature" serve every platform. Other keys are ignored.
#pragma once

#include <cv/updater/version.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::updater {

struct Package {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::chrono::sys_seconds> published;  // fractions of a second dropped
  Package package;
};

// "linux-x86_64" on this build's processor.
std::string platform_key();
// The manifest keys to look for, best first: the key with the package kind ("linux-x86_64-appimage"), then
// the plain key.
std::vector<std::string> platform_keys(const std::optional<std::string>& package_kind);

// Reads a manifest and picks the package of the first of `keys` it lists. A manifest without a package for
// this platform is refused whatever its version.
std::expected<Release, std::string> read_manifest(std::string_view text, std::span<const std::string> keys);

// An RFC 3339 date-time ("2026-01-05T09:30:00.5+02:00"), converted to UTC.
std::expected<std::chrono::sys_seconds, std::string> parse_rfc3339(std::string_view text);
// "2026-01-05T07:30:00Z"
std::string utc_text(std::chrono::sys_seconds t);

}  // namespace cv::updater
