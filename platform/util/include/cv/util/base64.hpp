// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cv::util {

std::string base64_encode(std::string_view bytes);
// Strict: length a multiple of 4, standard alphabet, padding only at the end. Error: "invalid base64".
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);  // no padding
// URL-safe alphabet; trailing padding is accepted but not required. Error: "invalid base64url".
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace cv::util
