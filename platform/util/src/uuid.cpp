/*
 * Builds UUIDs as 16 bytes and prints them through format_uuid. uuid_v4 starts from random bytes;
 * uuid_v7 hands the clock and random values to one shared generator, whose last timestamp and
 * counter fill the leading bytes, so that byte order and text order follow the order of
 * generation.
 */
#include <cv/util/random.hpp>
#include <cv/util/uuid.hpp>

#include <chrono>
#include <mutex>

namespace cv::util {

namespace detail {

namespace {
constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;  // top counter bit clear: room to count
}  // namespace

std::array<std::uint8_t, 16> Uuid7Generator::next(std::uint64_t now_ms, std::uint64_t seed41, std::uint32_t tail32) {
  now_ms &= (std::uint64_t{1} << 48) - 1;
  if (!started_ || now_ms > last_ms_) {
    last_ms_ = now_ms;
    counter_ = seed41 & kSeedMask;
    started_ = true;
  } else if (counter_ == kCounterMax) {
    // The counter is full, so the next millisecond is borrowed and a fresh count begins. The
    // timestamp then runs ahead of the clock, and later calls count on until the clock passes it.
    ++last_ms_;
    counter_ = seed41 & kSeedMask;
  } else {
    ++counter_;  // same millisecond, or the clock went back: keep the last timestamp
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(last_ms_ >> (40 - 8 * i));
  const std::uint64_t hi12 = counter_ >> 30;
  const std::uint64_t lo30 = counter_ & ((std::uint64_t{1} << 30) - 1);
  // Version 7 in the high nibble, then counter bits 41 to 38; the next byte takes bits 37 to 30.
  b[6] = static_cast<std::uint8_t>(0x70 | (hi12 >> 8));
  b[7] = static_cast<std::uint8_t>(hi12);
  b[8] = static_cast<std::uint8_t>(0x80 | (lo30 >> 24));
  b[9] = static_cast<std::uint8_t>(lo30 >> 16);
  b[10] = static_cast<std::uint8_t>(lo30 >> 8);
  b[11] = static_cast<std::uint8_t>(lo30);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(tail32 >> (24 - 8 * i));
  return b;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace detail

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  auto r = random_bytes(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(r[i]);
  // Version 4 goes into the high nibble here and variant bits 10 on top of byte 8, leaving 122
  // random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return detail::format_uuid(b);
}

std::string uuid_v7() {
  static std::mutex lock;
  static detail::Uuid7Generator generator;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  const std::uint64_t seed = random_u64();
  const auto tail = static_cast<std::uint32_t>(random_u64());
  std::array<std::uint8_t, 16> b;
  {
    // Only the generator's state needs the lock. A thread that read the clock earlier but gets
    // here later still receives a greater id, as an older ms only advances the counter.
    std::lock_guard lk(lock);
    b = generator.next(ms, seed, tail);
  }
  return detail::format_uuid(b);
}

}  // namespace cv::util
