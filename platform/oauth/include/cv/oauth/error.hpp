#pragma once
// Errors of the OAuth client. Each kind has a fixed display text; callers tell two kinds apart
// (AuthorizationRequired and RefreshTokenRejected lead to a new browser sign-in). No text ever carries
// a token, a code or a client secret.
#include <string>

namespace cv::oauth {

struct Error {
  enum class Kind {
    AuthorizationRequired,
    AuthorizationFailed,
    TokenExchangeFailed,
    TokenRefreshFailed,
    RefreshTokenRejected,
    CredentialStoreFailed,
    Http,
    OAuth,
    Metadata,
    PkceUnsupported,
    Url,
    NoAuthorizationSupport,
    Internal,
    InvalidTokenType,
    TokenExpired,
    InvalidScope,
    RegistrationFailed,
    InsufficientScope,
    IssuerMismatch,
    IssuerMissing,
    ClientCredentials,
  };
  Kind kind;
  std::string detail{};
  std::string received{};  // IssuerMismatch only: the issuer that came back

  std::string display() const;
};

}  // namespace cv::oauth
