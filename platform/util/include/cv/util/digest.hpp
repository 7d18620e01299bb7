// Digests (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace cv::util {

// Raw digest bytes (32 bytes).
std::string sha256(std::string_view data);
// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view data);
std::string sha384_hex(std::string_view data);
// Raw BLAKE2b digest with a 64-byte output and no key (libsodium's crypto_generichash at that size).
std::string blake2b512(std::string_view data);

std::string to_hex(std::string_view bytes);

}  // namespace cv::util
