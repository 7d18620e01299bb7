#pragma once
// The URL opener the UI uses for its external links: only http, https and mailto addresses, opened
// with xdg-open from an argument vector (never through a shell), no choice of program.
#include <expected>
#include <string>
#include <string_view>

namespace cv::shell {

// The rule an address must match, and the refusal that names it.
inline constexpr std::string_view kOpenerRule = R"(^((mailto:\w+)|(https?://\w+)).+)";
bool opener_allows(std::string_view url);

// Starts `xdg-open url` (found on PATH) without waiting for it and with none of our descriptors past stderr;
// the child is reaped in the background.
// Errors: the refusal text for an address outside the rule, or why xdg-open could not be started.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace cv::shell
