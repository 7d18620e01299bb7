#pragma once
// URL rules of the OAuth client: which URLs may serve as OAuth endpoints or be opened in a browser,
// and the form encoding of requests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::oauth {

// True for an absolute https URL, or an http URL whose host is a loopback address or "localhost". Every
// other text (file:, javascript:, custom schemes, text that starts like an option) is refused.
bool is_allowed_endpoint(std::string_view url);

using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: blank as '+', everything but ALPHA / DIGIT / "*-._" percent-encoded.
std::string form_encode(std::string_view text);
std::string form_body(const Form& form);

}  // namespace cv::oauth
