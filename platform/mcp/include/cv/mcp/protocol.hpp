#pragma once
// The MCP protocol versions this program speaks, newest first.
#include <algorithm>
#include <array>
#include <string_view>

namespace cv::mcp {

inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};
// The version asked for as a client and answered as a server when the peer's is not known.
inline constexpr std::string_view kProtocolVersion = kProtocolVersions.front();

inline bool is_supported_protocol_version(std::string_view version) {
  return std::ranges::find(kProtocolVersions, version) != kProtocolVersions.end();
}

}  // namespace cv::mcp
