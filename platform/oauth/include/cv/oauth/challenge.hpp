#pragma once
// Reading a WWW-Authenticate value (RFC 9110 section 11.6.1): several challenges separated by commas,
// each a scheme and auth-params whose values are tokens or quoted strings with backslash escapes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cv::oauth {

struct Challenge {
  std::string scheme;                         // as written
  std::map<std::string, std::string> params;  // names lower-cased
};

// The Bearer challenge of the header text, if it has one (scheme compared without case).
std::optional<Challenge> bearer_challenge(std::string_view header);

}  // namespace cv::oauth
