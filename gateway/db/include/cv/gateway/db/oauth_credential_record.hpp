#pragma once
// The stored OAuth credentials of one server URL: the client registration and
// the last token response. Its JSON text is the `credentials` column; the
// writer's member order and the reader's rules are a stored format.
#include <cv/types/gateway_error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::db {

struct OAuthTokenResponse {
  std::string access_token;
  // "bearer", "mac" or an extension type; read back lower-cased.
  std::string token_type = "bearer";
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scope;
  // Every other member of the server's answer, kept unchanged (an object).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  bool operator==(const OAuthTokenResponse&) const = default;
};

struct OAuthCredentialRecord {
  std::string client_id;
  std::optional<OAuthTokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // seconds since the Unix epoch
  std::optional<std::string> issuer;

  bool operator==(const OAuthCredentialRecord&) const = default;
};

// Compact JSON: client_id, token_response, granted_scopes, token_received_at, issuer.
// Fails only on text that is not valid UTF-8.
std::expected<std::string, std::string> write_oauth_credentials(const OAuthCredentialRecord& record);
// The reader's error text never quotes stored values, which may be secrets.
std::expected<OAuthCredentialRecord, std::string> read_oauth_credentials(std::string_view text);

}  // namespace cv::db
