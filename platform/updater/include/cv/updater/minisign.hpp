// Minisign signatures (Ed25519): the pre-hashed form "ED" (signs the BLAKE2b-512 digest of the file, the default
// of minisign 0.11) and the legacy form "Ed" (signs the file itself), each with the global signature that binds
// the trusted comment to the signature.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace cv::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The base64 form of a minisign public-key file (its untrusted comment line and its key line).
std::expected<PublicKey, std::string> read_public_key(std::string_view file_base64);

// Checks `data` against the base64 form of a minisign signature file. The errors a user may meet:
// "The signature was created with a different key than the one provided" and
// "The signature verification failed".
std::expected<void, std::string> verify(std::string_view data, std::string_view signature_file_base64,
                                        const PublicKey& key);

}  // namespace cv::updater
