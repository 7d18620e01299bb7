/*
 * Decodes minisign key and signature files and checks data against them with OpenSSL's Ed25519.
 * Both kinds of file arrive base64-encoded as a whole and hold further base64 on their key or
 * signature lines, so decoding happens twice, with lines() splitting the text in between.
 * read_public_key yields the key that verify needs. verify checks layout, algorithm and key id
 * before doing any cryptography, then the signature over the data, and last the one over the
 * trusted comment.
 */
#include <cv/updater/minisign.hpp>

#include <cv/util/base64.hpp>
#include <cv/util/digest.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace cv::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureBytes = 64;

// The lines of a minisign file: "\n" or "\r\n" endings, a final newline optional, blank trailing lines ignored.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n\n" splits into "a", "b" and an
  // empty line, and the last is dropped; an empty line in the middle stays and counts towards the
  // callers' line totals.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool ed25519_verify(const std::array<unsigned char, 32>& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore accepts it only
  // through the one-shot EVP_DigestVerify. That call can also return negative values on errors,
  // hence the comparison with 1.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view file_base64) {
  const std::string invalid = "The updater's public key is not a minisign public key";
  if (file_base64.empty()) return std::unexpected(std::string("The updater does not have a public key set."));
  auto file = util::base64_decode(file_base64);
  if (!file) return std::unexpected(invalid);
  auto l = lines(*file);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) return std::unexpected(invalid);
  auto raw = util::base64_decode(l[1]);
  // 42 bytes are the 2-byte algorithm tag, the 8-byte key id and the 32-byte key, which is where
  // the offsets 2 and 10 below come from.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return std::unexpected(invalid);
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify(std::string_view data, std::string_view signature_file_base64,
                                        const PublicKey& key) {
  auto file = util::base64_decode(signature_file_base64);
  if (!file) return std::unexpected(std::string("The signature is not valid base64"));
  const auto l = lines(*file);
  const std::string malformed = "The signature is not a minisign signature";
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) return std::unexpected(malformed);
  auto sig = util::base64_decode(l[1]);
  auto global = util::base64_decode(l[3]);
  if (!sig || sig->size() != 2 + 8 + kSignatureBytes || !global || global->size() != kSignatureBytes)
    return std::unexpected(malformed);

  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  const std::string_view key_id = std::string_view(*sig).substr(2, 8);
  const std::string_view signature = std::string_view(*sig).substr(10);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("The signature uses an unsupported algorithm"));
  // Comparing ids first gives the user the more precise error. The cast matters where char is
  // signed: byte 0x80 would otherwise be -128 on one side and 128 on the other.
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin(), key.key_id.end(),
                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
    return std::unexpected(std::string("The signature was created with a different key than the one provided"));

  // Declared outside the `if` because the view passed to ed25519_verify points into it.
  std::optional<std::string> digest;
  if (algorithm == "ED") digest = util::blake2b512(data);
  if (!ed25519_verify(key.key, signature, digest ? std::string_view(*digest) : data))
    return std::unexpected(std::string("The signature verification failed"));

  // The global signature covers the file signature and the trusted comment, so neither can be swapped.
  std::string comment(signature);
  // The signed message is the 64 raw signature bytes followed by the comment's text without its
  // "trusted comment: " prefix.
  comment += l[2].substr(kTrusted.size());
  if (!ed25519_verify(key.key, *global, comment))
    return std::unexpected(std::string("The trusted comment's signature verification failed"));
  return {};
}

}  // namespace cv::updater
