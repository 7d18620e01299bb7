#pragma once
// Ordered schema migrations with a bookkeeping table. A version is applied at
// most once, each in a transaction of its own; a recorded version whose
// script changed, a recorded version this build does not carry, or a
// half-applied version stops the run before anything else changes.
#include <cv/sql/connection.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace cv::sql {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // byte-exact: the checksum is taken over these bytes
};

using Checksum = std::array<unsigned char, 48>;
// SHA-384 of the script text.
Checksum checksum(std::string_view script);
std::string to_hex(const Checksum& c);

// Blocking: run on a pooled connection (Lease::run). `migrations` must be in
// ascending version order. The error is the runner's message.
std::expected<void, std::string> migrate(Connection& conn, std::span<const Migration> migrations,
                                         std::string_view table);

}  // namespace cv::sql
