#pragma once
// The stored OAuth credentials of one server URL: the client registration and
// the last token response. Its JSON text is the `credentials` column; the
// writer's member order and the reader's rules are a stored format.
#include <cv/oauth/credentials.hpp>
#include <cv/types/gateway_error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::db {

// The OAuth client's record, kept here as the column's JSON text.
using OAuthTokenResponse = cv::oauth::TokenResponse;
using OAuthCredentialRecord = cv::oauth::Credentials;

// Compact JSON: client_id, token_response, granted_scopes, token_received_at, issuer, then client_secret
// and token_endpoint_auth_method when the record has them.
// Fails only on text that is not valid UTF-8.
std::expected<std::string, std::string> write_oauth_credentials(const OAuthCredentialRecord& record);
// The reader's error text never quotes stored values, which may be secrets.
std::expected<OAuthCredentialRecord, std::string> read_oauth_credentials(std::string_view text);

}  // namespace cv::db
