// The application's self-updater: asks the update endpoint for the latest release, downloads its package,
// checks the package's minisign signature and puts it in place of the installed program.
//
//   auto updater = cv::updater::Updater::create({.endpoint = ..., .pubkey = ..., .current_version = "0.0.39"});
//   if (!updater) ... updater.error() ...            // e.g. "Updater does not have any endpoints set."
//   auto release = co_await updater->check();        // nullopt: nothing newer (or status 204)
//   auto done = co_await updater->download_and_install(**release, target.path, {});
//
// The endpoint and the package address must be https; certificates and host names are checked (the system
// trust store, which SSL_CERT_FILE overrides). Every connection and every read has its own time limit, each
// download an overall deadline and a minimum rate, and a package larger than the limit is refused before it
// fills memory. Nothing is written before the signature has been verified.
// The tasks must run on a strand. Errors are texts for the user; nothing throws.
#pragma once

#include <cv/async/task.hpp>
#include <cv/updater/manifest.hpp>
#include <cv/updater/minisign.hpp>
#include <cv/updater/version.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cv::updater {

struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};  // name lookup, connect and TLS handshake
  std::chrono::milliseconds read_timeout{60'000};     // the wait for the headers and for each piece of a body
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
  // A host that sends a byte now and then must not hold an update (and every other update call) for hours:
  // a download ends at this deadline, from its request to its last byte...
  std::chrono::milliseconds download_deadline{30 * 60'000};
  // ...and when fewer than `min_rate_bytes` arrive within a `rate_window`.
  std::chrono::milliseconds rate_window{60'000};
  std::size_t min_rate_bytes = 1024;
};

struct Config {
  std::string endpoint;         // https address of the release manifest
  std::string pubkey;           // base64 of the minisign public-key file
  std::string current_version;  // semantic version of the running program
  std::optional<std::string> package_kind{};  // e.g. "appimage": prefers that manifest key
  Limits limits{};
};

struct Progress {
  // Each piece of the package as it arrives: its length, and the whole length when the server sent it.
  std::move_only_function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk{};
  // The whole package has arrived.
  std::move_only_function<void()> on_finish{};
};

class Updater {
 public:
  static std::expected<Updater, std::string> create(Config config);

  const Version& current_version() const { return current_; }

  // The release that the endpoint offers when it is newer than the running version, else nullopt.
  cv::async::Task<std::expected<std::optional<Release>, std::string>> check() const;

  // Downloads the release's package, verifies its signature and replaces `target` with it.
  cv::async::Task<std::expected<void, std::string>> download_and_install(Release release,
                                                                          std::filesystem::path target,
                                                                          Progress progress) const;

 private:
  Updater() = default;
  Config config_;
  Version current_;
  PublicKey key_;
};

}  // namespace cv::updater
