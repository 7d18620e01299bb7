/*
 * Gives each OAuth error kind its text, through one switch that appends the stored detail where
 * the kind's sentence has room for it.
 */
#include <cv/oauth/error.hpp>

namespace cv::oauth {

std::string Error::display() const {
  switch (kind) {
    case Kind::AuthorizationRequired: return "OAuth authorization required";
    case Kind::AuthorizationFailed: return "OAuth authorization failed: " + detail;
    case Kind::TokenExchangeFailed: return "OAuth token exchange failed: " + detail;
    case Kind::TokenRefreshFailed: return "OAuth token refresh failed: " + detail;
    case Kind::RefreshTokenRejected: return "OAuth refresh token was rejected: " + detail;
    case Kind::CredentialStoreFailed: return "OAuth credential store failed: " + detail;
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::OAuth: return "OAuth error: " + detail;
    case Kind::Metadata: return "Metadata error: " + detail;
    // Like the other kinds with a fixed sentence, this one leaves detail out, so text stored there
    // does not show.
    case Kind::PkceUnsupported:
      return "Authorization server does not support the required PKCE code challenge method (S256)";
    case Kind::Url: return "URL parse error: " + detail;
    case Kind::NoAuthorizationSupport: return "No authorization support detected";
    case Kind::Internal: return "Internal error: " + detail;
    case Kind::InvalidTokenType: return "Invalid token type: " + detail;
    case Kind::TokenExpired: return "Token expired";
    case Kind::InvalidScope: return "Invalid scope: " + detail;
    case Kind::RegistrationFailed: return "Registration failed: " + detail;
    case Kind::InsufficientScope: return "Insufficient scope: " + detail;
    // The one kind that reads both strings: detail holds the expected issuer and received the
    // other, so "a" and "b" end the text with "expected a, received b".
    case Kind::IssuerMismatch:
      return "Authorization server issuer mismatch: expected " + detail + ", received " + received;
    case Kind::IssuerMissing: return "Authorization server response missing required issuer: expected " + detail;
    case Kind::ClientCredentials: return "Client credentials error: " + detail;
  }
  // Reached only when kind holds a value outside the cases; with no default label above, a
  // compiler can warn about a kind added without its text.
  return "Internal error: unknown error kind";
}

}  // namespace cv::oauth
