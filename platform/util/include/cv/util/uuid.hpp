// UUID texts in the standard lower-case hyphenated form (36 characters).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace cv::util {

// Random UUID (version 4).
std::string uuid_v4();

// Time-ordered UUID (version 7) from one process-wide generator: every id is greater than every id
// generated before it in this process, as a UUID and as text, even within one millisecond or when the
// clock goes back.
std::string uuid_v7();

namespace detail {

// The version 7 layout with a 42-bit counter: 48 bits of Unix milliseconds, version, the counter's top 12
// bits, variant, the counter's low 30 bits, 32 random bits. Not thread-safe; uuid_v7() guards one.
class Uuid7Generator {
 public:
  Uuid7Generator() = default;
  // Resumes from a known last timestamp and counter.
  Uuid7Generator(std::uint64_t last_ms, std::uint64_t counter) : last_ms_(last_ms), counter_(counter), started_(true) {}
  // `now_ms`: the clock; `seed41`: a fresh random counter start (only its low 41 bits are used);
  // `tail32`: the random low bits.
  std::array<std::uint8_t, 16> next(std::uint64_t now_ms, std::uint64_t seed41, std::uint32_t tail32);

 private:
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  bool started_ = false;
};

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace detail
}  // namespace cv::util
