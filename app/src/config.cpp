/*
 * Supplies the fixed window settings and page policy, and works out where the gateway's data goes.
 * The directory choice is split in two: one overload decides from its arguments alone, so it can
 * be tested without changing the environment, and the other feeds it this process's own values.
 */
#include "config.hpp"

#include <cv/util/files.hpp>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace cv::app {

namespace {

// 32 × 32 RGBA: a slate disc with a teal ring, drawn once at start.
std::vector<std::uint8_t> window_icon() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Distances run from pixel centres to the middle of the square: pixel (0, 0) is 15.5 off on
      // both axes, about 21.9 away, so it is skipped and keeps the zero fill, which is
      // transparent.
      const double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
      auto* p = &px[(y * n + x) * 4];
      if (d > 15.5) continue;
      const bool ring = d > 11.0 && d <= 14.0;
      p[0] = ring ? 0x14 : 0x0f;
      p[1] = ring ? 0xb8 : 0x17;
      p[2] = ring ? 0xa6 : 0x2a;
      p[3] = 0xff;
    }
  return px;
}

}  // namespace

cv::shell::WindowSettings main_window() {
  return {.title = std::string(kProductName),
          .width = 1200,
          .height = 1000,
          .min_width = 1101,
          .min_height = 800,
          .icon_rgba = window_icon(),
          .icon_size = 32};
}

const cv::shell::Policy& content_security_policy() {
  static const cv::shell::Policy policy = {
      {"default-src", "'self'"},
      {"base-uri", "'none'"},
      {"connect-src", std::string(cv::shell::kIpcOrigin)},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  return policy;
}

std::optional<std::filesystem::path> storage_base_path(const char* xdg_data_home, const char* home,
                                                       const std::optional<std::string>& passwd_home) {
  std::filesystem::path base;
  // Testing the first character also rules out the empty string, whose first character is the
  // terminating zero.
  if (xdg_data_home && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".local/share";
  } else if (passwd_home && !passwd_home->empty()) {
    base = std::filesystem::path(*passwd_home) / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / kIdentifier;
}

std::optional<std::filesystem::path> storage_base_path() {
  const auto home = cv::util::home_directory();
  // The home already looked up goes in as the second argument, so the third stays empty. `home`
  // must outlive the call, which reads it through a raw pointer.
  return storage_base_path(std::getenv("XDG_DATA_HOME"), home ? home->c_str() : nullptr, std::nullopt);
}

}  // namespace cv::app
