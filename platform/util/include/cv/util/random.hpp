// Randomness from the operating system's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cv::util {

std::uint64_t random_u64();
// `count` random bytes (for keys, nonces, PKCE verifiers).
std::string random_bytes(std::size_t count);

}  // namespace cv::util
