#include <cv/updater/updater.hpp>

#include <cv/async/timeout.hpp>
#include <cv/http/client.hpp>
#include <cv/updater/install.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cv::updater {

using cv::async::Task;

namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::optional<std::uint64_t> content_length(const http::Response& res) {
  auto field = res.headers().get("Content-Length");
  std::uint64_t n = 0;
  if (!field) return std::nullopt;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), n);
  if (ec != std::errc{} || end != field->data() + field->size()) return std::nullopt;
  return n;
}

// A GET whose headers must arrive within the limits (the client itself limits the connection set-up).
Task<std::expected<std::unique_ptr<http::Response>, std::string>> get(http::Client& client, std::string url,
                                                                      std::string accept, Limits limits) {
  http::Request req;
  req.url = std::move(url);
  req.headers.set("Accept", std::move(accept));
  const auto limit = limits.connect_timeout + limits.read_timeout;
  auto sending = client.send(std::move(req));
  auto res = co_await cv::async::with_timeout(std::move(sending), limit);
  if (!res) co_return std::unexpected(std::string("Timed out waiting for the update server"));
  if (!*res) co_return std::unexpected(res->error().message);
  co_return std::move(**res);
}

// The next piece of a body within the read limit; nullopt at its end.
Task<std::expected<std::optional<std::string>, std::string>> read_piece(http::Response& res, Limits limits) {
  auto reading = res.read_some();
  auto piece = co_await cv::async::with_timeout(std::move(reading), limits.read_timeout);
  if (!piece) co_return std::unexpected(std::string("Timed out reading from the update server"));
  if (!*piece) co_return std::unexpected(piece->error().message);
  co_return std::move(**piece);
}

std::string too_large(std::string_view what, std::size_t limit) {
  return std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

std::expected<Updater, std::string> Updater::create(Config config) {
  if (config.endpoint.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  if (!is_https(config.endpoint))
    return std::unexpected("The update endpoint must be an https address: " + config.endpoint);
  auto key = read_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = Version::parse(config.current_version);
  if (!current) return std::unexpected(current.error());
  Updater u;
  u.config_ = std::move(config);
  u.current_ = std::move(*current);
  u.key_ = *key;
  return u;
}

Task<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  const Limits limits = config_.limits;
  auto executor = co_await cv::async::current_executor();
  http::Client client(executor, {.connect_timeout = limits.connect_timeout, .user_agent = "corvallen/" + current_.text()});
  auto fetching = get(client, config_.endpoint, "application/json", limits);
  auto res = co_await std::move(fetching);
  if (!res) co_return std::unexpected(res.error());
  const int status = (*res)->status();
  if (status == 204) co_return std::nullopt;
  if (status < 200 || status > 299)
    co_return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

  std::string body;
  for (;;) {
    auto piece = co_await read_piece(**res, limits);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    if (body.size() + (*piece)->size() > limits.max_manifest_bytes)
      co_return std::unexpected(too_large("The release JSON", limits.max_manifest_bytes));
    body += **piece;
  }
  const auto keys = platform_keys(config_.package_kind);
  auto release = read_manifest(body, keys);
  if (!release) co_return std::unexpected(release.error());
  if (release->version <= current_) co_return std::nullopt;
  co_return std::move(*release);
}

Task<std::expected<void, std::string>> Updater::download_and_install(Release release, std::filesystem::path target,
                                                                     Progress progress) const {
  const Limits limits = config_.limits;
  auto executor = co_await cv::async::current_executor();
  http::Client client(executor, {.connect_timeout = limits.connect_timeout, .user_agent = "corvallen/" + current_.text()});
  auto fetching = get(client, release.package.url, "application/octet-stream", limits);
  auto res = co_await std::move(fetching);
  if (!res) co_return std::unexpected(res.error());
  const int status = (*res)->status();
  if (status < 200 || status > 299)
    co_return std::unexpected("Download request failed with status: " + std::to_string(status));

  const auto total = content_length(**res);
  if (total && *total > limits.max_package_bytes)
    co_return std::unexpected(too_large("The update package", limits.max_package_bytes));
  std::string package;
  if (total) package.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto piece = co_await read_piece(**res, limits);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    if (package.size() + (*piece)->size() > limits.max_package_bytes)
      co_return std::unexpected(too_large("The update package", limits.max_package_bytes));
    package += **piece;
    if (progress.on_chunk) progress.on_chunk((*piece)->size(), total);
  }
  res->reset();
  if (progress.on_finish) progress.on_finish();

  if (auto verified = verify(package, release.package.signature, key_); !verified)
    co_return std::unexpected(verified.error());
  if (auto installed = replace_file(target, package); !installed) co_return std::unexpected(installed.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace cv::updater
