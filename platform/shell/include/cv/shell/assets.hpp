#pragma once
// The web UI held inside the program: every file of the built UI as one Brotli stream, plus the
// SHA-256 policy sources of its scripts. The table is generated at build time (cv_embed_assets) and
// only read afterwards, from any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::shell {

struct Asset {
  std::string_view key;         // "/" + path below the UI's build output, "/" separators
  std::string_view compressed;  // one complete Brotli stream
  std::size_t decoded_size;
};

// Inline-script hashes of one HTML document, in document order.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> assets;                // sorted by key
  std::span<const std::string_view> global_hashes;  // one per JavaScript file: "'sha256-…'"
  std::span<const PageHashes> pages;
};

class EmbeddedUiAssets {
 public:
  explicit EmbeddedUiAssets(const AssetTable& table) : table_(table) {}

  // The decoded bytes of the asset with exactly this key; decoded anew on every call.
  std::optional<std::string> find(std::string_view key) const;
  std::span<const Asset> entries() const { return table_.assets; }
  // The global hashes, then the page's own.
  std::vector<std::string_view> script_hashes(std::string_view key) const;

 private:
  const AssetTable& table_;
};

// A content security policy: directive name to its sources as one text.
using Policy = std::vector<std::pair<std::string, std::string>>;

// The policy as a header value, with "script-src" (created when absent) given "'self'" and `hashes`.
std::string policy_with_script_hashes(const Policy& policy, std::span<const std::string_view> hashes);

struct Response {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML documents only
  std::string body;
};

// Answers a request path of the application's own origin: unknown paths fall back to the document
// "/index.html"; nothing is ever read from disk. 404 only when even the document is missing.
Response serve(const EmbeddedUiAssets& assets, const Policy& policy, std::string_view request_path);

// Brotli-decodes one stream whose decoded size is known; nothing when the stream is damaged.
std::optional<std::string> brotli_decode(std::string_view stream, std::size_t decoded_size);

}  // namespace cv::shell
