/*
 * Checks an address against the opener's rule and hands it to xdg-open as a single argument.
 */
#include <cv/shell/opener.hpp>

#include <cv/util/spawn.hpp>

#include <fmt/format.h>

#include <regex>

namespace cv::shell {

bool opener_allows(std::string_view url) {
  static const std::regex rule{std::string(kOpenerRule)};
  return std::regex_search(url.begin(), url.end(), rule);
}

std::expected<void, std::string> open_url(std::string_view url) {
  // A program argument ends at its first NUL, so xdg-open would see less than the text that was
  // checked.
  if (!opener_allows(url) || url.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("Not allowed to open url {}: it does not match {}", url, kOpenerRule));
  if (auto started = cv::util::spawn_detached({"xdg-open", std::string(url)}); !started)
    return std::unexpected("Failed to start xdg-open: " + started.error());
  return {};
}

}  // namespace cv::shell
