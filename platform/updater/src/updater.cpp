/*
 * Fetches a release manifest over https, decides whether it is newer than the running program, and
 * downloads, verifies and installs its package. create() validates the configuration once, so that
 * the two tasks can rely on a parsed key and version. Both tasks follow the same path: get()
 * obtains the response headers, then read_body() passes each piece to a `take` callback that
 * enforces the size limit. One deadline, fixed before the request, spans both steps. The manifest
 * collects in a string, the package in a PackageBuffer.
 */
#include <cv/updater/updater.hpp>

#include <cv/async/timeout.hpp>
#include <cv/http/client.hpp>
#include <cv/updater/install.hpp>
#include <cv/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace cv::updater {

using cv::async::Task;

namespace {

// Read as the HTTP client reads it, so what passes here is what it fetches over TLS.
bool is_https(std::string_view url) {
  auto u = cv::url::parse(url);
  return u && u->scheme == "https";
}

std::optional<std::uint64_t> content_length(const http::Response& res) {
  // A value that is malformed, too big for 64 bits or followed by other characters ("12a") counts
  // as no length at all; the size limit is then enforced piece by piece.
  auto field = res.headers().get("Content-Length");
  std::uint64_t n = 0;
  if (!field) return std::nullopt;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), n);
  if (ec != std::errc{} || end != field->data() + field->size()) return std::nullopt;
  return n;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "90 seconds", "1500 ms": a limit as the user reads it.
std::string describe(milliseconds d) {
  // Tries the largest unit that divides evenly: 1'800'000 gives "30 minutes", while 90'000 is no
  // whole number of minutes and gives "90 seconds".
  const auto n = d.count();
  if (n % 60'000 == 0) return std::to_string(n / 60'000) + (n == 60'000 ? " minute" : " minutes");
  if (n % 1000 == 0) return std::to_string(n / 1000) + (n == 1000 ? " second" : " seconds");
  return std::to_string(n) + " ms";
}

std::string past_deadline(const Limits& limits) {
  return "The update server did not send everything within " + describe(limits.download_deadline);
}

std::string too_slow(const Limits& limits) {
  return "The update server sent less than " + std::to_string(limits.min_rate_bytes) + " bytes in " +
         describe(limits.rate_window);
}

milliseconds until(Clock::time_point t) {
  // Rounds up so that a wait does not end just before `t`, and yields at least 1 ms, so a moment
  // already past still gives a positive time limit.
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(t - Clock::now()));
}

// A GET whose headers must arrive within the limits (the client itself limits the connection set-up).
Task<std::expected<std::unique_ptr<http::Response>, std::string>> get(http::Client& client, std::string url,
                                                                      std::string accept, Limits limits,
                                                                      Clock::time_point deadline) {
  http::Request req;
  req.url = std::move(url);
  req.headers.set("Accept", std::move(accept));
  auto limit = limits.connect_timeout + limits.read_timeout;
  // Remembers which limit was the shorter, since with_timeout reports only that time ran out and
  // the user should read the right reason. With the default limits it is 90 seconds against a
  // 30-minute deadline.
  const bool deadline_first = until(deadline) < limit;
  if (deadline_first) limit = until(deadline);
  auto sending = client.send(std::move(req));
  auto res = co_await cv::async::with_timeout(std::move(sending), limit);
  if (!res) co_return std::unexpected(deadline_first ? past_deadline(limits) : "Timed out waiting for the update server");
  if (!*res) co_return std::unexpected(res->error().message);
  co_return std::move(**res);
}

// Reads the whole body within the limits, handing each piece to `take`, whose error text ends the read.
// Each read waits for the earliest of the read limit, the deadline and, while the current rate window has
// not yet seen its bytes, that window's end; a read is never cut short for a window already satisfied.
Task<std::expected<void, std::string>> read_body(
    http::Response& res, Limits limits, Clock::time_point deadline,
    std::function<std::optional<std::string>(std::string_view)> take) {
  enum class Limit { Read, Deadline, Rate };
  auto window_start = Clock::now();
  std::size_t window_bytes = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(past_deadline(limits));
    // A window is judged here once its time is up, and the next begins now, not at the old one's
    // end. A window that has its bytes may thus last longer than rate_window while a read is
    // pending.
    if (now - window_start >= limits.rate_window) {
      if (window_bytes < limits.min_rate_bytes) co_return std::unexpected(too_slow(limits));
      window_start = now;
      window_bytes = 0;
    }
    auto wait = limits.read_timeout;
    auto which = Limit::Read;
    // `which` records the limit that set `wait`, so that a timeout gets the matching message. With
    // a 60-second window needing 1024 bytes, 500 bytes after 20 seconds leave a wait of 40
    // seconds; if nothing comes by then, the server is too slow. Once 1024 bytes are in, only the
    // read limit and the deadline count.
    if (until(deadline) < wait) wait = until(deadline), which = Limit::Deadline;
    if (window_bytes < limits.min_rate_bytes && until(window_start + limits.rate_window) < wait)
      wait = until(window_start + limits.rate_window), which = Limit::Rate;
    auto reading = res.read_some();
    auto piece = co_await cv::async::with_timeout(std::move(reading), wait);
    if (!piece) {
      if (which == Limit::Deadline) co_return std::unexpected(past_deadline(limits));
      if (which == Limit::Rate) co_return std::unexpected(too_slow(limits));
      co_return std::unexpected(std::string("Timed out reading from the update server"));
    }
    if (!*piece) co_return std::unexpected(piece->error().message);
    // An empty optional marks the end of the body, as opposed to an error or a timeout above.
    if (!**piece) co_return std::expected<void, std::string>{};
    window_bytes += (**piece)->size();
    if (auto refused = take(***piece)) co_return std::unexpected(std::move(*refused));
  }
}

// The package as it arrives. With its length announced it is allocated once; without, it grows by doubling
// but never past the cap. realloc moves a large block by remapping its pages rather than copying it, so the
// package costs about its own size while it grows, not the sum of two buffers.
class PackageBuffer {
 public:
  explicit PackageBuffer(std::size_t cap) : cap_(cap) {}
  ~PackageBuffer() { std::free(data_); }
  // The destructor frees data_, so a copy would free the same block twice.
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;

  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    // Kept apart from data_ because a failed realloc returns null and leaves the old block
    // allocated; the destructor still has to free it.
    auto* grown = static_cast<char*>(std::realloc(data_, n));
    if (!grown) return false;
    data_ = grown;
    capacity_ = n;
    return true;
  }
  // False when memory runs out; the caller keeps the total within the cap.
  bool append(std::string_view piece) {
    // Growth starts at 64 KiB and doubles up to the cap, unless the piece needs more. With 60'000
    // bytes in a capacity of 65'536, a piece of 10'000 needs 70'000 and gets 131'072; a piece of
    // 200'000 gets exactly 260'000.
    const std::size_t need = size_ + piece.size();
    if (need > capacity_ && !reserve(std::max(need, std::min(cap_, std::max<std::size_t>(capacity_ * 2, 64 * 1024)))))
      return false;
    // An empty piece may meet a buffer not yet allocated, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ = need;
    return true;
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  std::size_t cap_;
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

std::string too_large(std::string_view what, std::size_t limit) {
  return std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

std::expected<Updater, std::string> Updater::create(Config config) {
  if (config.endpoint.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  if (!is_https(config.endpoint))
    return std::unexpected("The update endpoint must be an https address: " + config.endpoint);
  // The key and the version are read from `config` before it is moved into the Updater below.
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

// The task reads config_ and current_ after it has been suspended, so the Updater must outlive it.
// The same holds for download_and_install.
Task<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  const Limits limits = config_.limits;
  auto executor = co_await cv::async::current_executor();
  http::Client client(executor, {.connect_timeout = limits.connect_timeout, .user_agent = "corvallen/" + current_.text()});
  const auto deadline = Clock::now() + limits.download_deadline;
  auto fetching = get(client, config_.endpoint, "application/json", limits, deadline);
  auto res = co_await std::move(fetching);
  if (!res) co_return std::unexpected(res.error());
  const int status = (*res)->status();
  if (status == 204) co_return std::nullopt;
  if (status < 200 || status > 299)
    co_return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

  std::string body;
  auto take = [&](std::string_view piece) -> std::optional<std::string> {
    // Checked before appending, so the body does not grow past the limit even by one piece.
    if (body.size() + piece.size() > limits.max_manifest_bytes)
      return too_large("The release JSON", limits.max_manifest_bytes);
    body += piece;
    return std::nullopt;
  };
  auto reading = read_body(**res, limits, deadline, take);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(read.error());
  const auto keys = platform_keys(config_.package_kind);
  auto release = read_manifest(body, keys);
  if (!release) co_return std::unexpected(release.error());
  // Precedence ignores build metadata, so 0.0.39+build.5 is not an update for 0.0.39, while
  // 0.0.40-rc.1 is.
  if (release->version <= current_) co_return std::nullopt;
  co_return std::move(*release);
}

Task<std::expected<void, std::string>> Updater::download_and_install(Release release, std::filesystem::path target,
                                                                     Progress progress) const {
  const Limits limits = config_.limits;
  auto executor = co_await cv::async::current_executor();
  http::Client client(executor, {.connect_timeout = limits.connect_timeout, .user_agent = "corvallen/" + current_.text()});
  // Over plain http anyone on the path could hand us an older package that the key once signed.
  if (!is_https(release.package.url))
    co_return std::unexpected("The update package must be an https address: " + release.package.url);
  const auto deadline = Clock::now() + limits.download_deadline;
  auto fetching = get(client, release.package.url, "application/octet-stream", limits, deadline);
  auto res = co_await std::move(fetching);
  if (!res) co_return std::unexpected(res.error());
  const int status = (*res)->status();
  if (status < 200 || status > 299)
    co_return std::unexpected("Download request failed with status: " + std::to_string(status));

  const auto total = content_length(**res);
  // An announced length over the limit is refused before any of the body is read. This also bounds
  // the reservation below and keeps the cast to size_t from losing bits.
  if (total && *total > limits.max_package_bytes)
    co_return std::unexpected(too_large("The update package", limits.max_package_bytes));
  const std::string out_of_memory = "Not enough memory for the update package";
  PackageBuffer package(limits.max_package_bytes);
  if (total && !package.reserve(static_cast<std::size_t>(*total))) co_return std::unexpected(out_of_memory);
  auto take = [&](std::string_view piece) -> std::optional<std::string> {
    // Repeated for each piece because the length may be unannounced or differ from what arrives.
    if (package.size() + piece.size() > limits.max_package_bytes)
      return too_large("The update package", limits.max_package_bytes);
    if (!package.append(piece)) return out_of_memory;
    if (progress.on_chunk) progress.on_chunk(piece.size(), total);
    return std::nullopt;
  };
  auto reading = read_body(**res, limits, deadline, take);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(read.error());
  // Lets go of the response before the verification and the disk writes, which no longer need it.
  res->reset();
  if (progress.on_finish) progress.on_finish();

  // on_finish has already run by now, so it reports a complete download, not a valid or installed
  // package. The bytes verified here are the same buffer that replace_file then writes.
  if (auto verified = verify(package.view(), release.package.signature, key_); !verified)
    co_return std::unexpected(verified.error());
  if (auto installed = replace_file(target, package.view()); !installed) co_return std::unexpected(installed.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace cv::updater
