#pragma once
// What a sign-in leaves behind for one server: the client registration and the last token response.
// The OAuth client reads and writes it only through a CredentialStore; the store decides its format.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::oauth {

struct TokenResponse {
  std::string access_token;
  // "bearer", "mac" or an extension type; read back lower-cased.
  std::string token_type = "bearer";
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scope;
  // Every other member of the server's answer, kept unchanged (an object).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  bool operator==(const TokenResponse&) const = default;
};

struct Credentials {
  std::string client_id;
  std::optional<TokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // seconds since the Unix epoch
  std::optional<std::string> issuer;
  // Set only when the registration made a confidential client: its secret, and how the token endpoint
  // takes it ("client_secret_basic" or "client_secret_post"; unset: as the server's metadata offers).
  std::optional<std::string> client_secret;
  std::optional<std::string> token_endpoint_auth_method;

  bool operator==(const Credentials&) const = default;
};

}  // namespace cv::oauth
