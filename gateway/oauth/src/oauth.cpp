#include <cv/gateway/oauth/oauth.hpp>

#include <cv/log/log.hpp>
#include <cv/util/digest.hpp>

namespace cv::oauth {

std::string credential_key(std::string_view url) { return cv::util::sha256_hex(url); }

cv::async::Task<cv::Result<std::shared_ptr<AuthorizationManager>>> authorize(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store) {
  (void)challenge;
  (void)store;
  cv::log::warn("system:oauth", "Failed to authorize {}: OAuth sign-in is not available", url);
  co_return std::unexpected(cv::GatewayError::auth("OAuth sign-in is not available in this build"));
}

}  // namespace cv::oauth
