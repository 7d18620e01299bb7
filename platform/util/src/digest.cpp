/*
 * Computes digests with OpenSSL's one-shot EVP_Digest: the public functions choose the algorithm,
 * digest() returns the raw bytes, and to_hex makes the text for the _hex variants.
 */
#include <cv/util/digest.hpp>

#include <openssl/evp.h>

#include <cstdlib>

namespace cv::util {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  // Room for OpenSSL's longest digest; len reports how much was filled, 32 bytes for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only fails on allocation failure inside OpenSSL.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char from 0x80 up would give a negative index below.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha384_hex(std::string_view data) { return to_hex(digest(EVP_sha384(), data)); }
std::string blake2b512(std::string_view data) { return digest(EVP_blake2b512(), data); }

}  // namespace cv::util
