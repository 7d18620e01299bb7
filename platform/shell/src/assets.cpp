/*
 * Answers requests for the embedded UI from the compressed table in memory. A request path is
 * stripped of its query, decoded and tried as several keys; the first key that yields a body
 * decides the content type and, for HTML, the script hashes merged into the policy header. Nothing
 * is cached, so each hit decompresses its asset again, and the table is only read.
 */
#include <cv/shell/assets.hpp>

#include <brotli/decode.h>

#include <algorithm>

namespace cv::shell {

std::optional<std::string> brotli_decode(std::string_view stream, std::size_t decoded_size) {
  // One spare byte, so a stream longer than announced fails instead of being cut short unnoticed.
  std::string out(decoded_size + 1, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  // With 10 bytes announced the buffer holds 11: a stream of 11 decodes but fails the size check,
  // and a longer one fails in the decoder.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != decoded_size) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> EmbeddedUiAssets::find(std::string_view key) const {
  // The binary search relies on the table being sorted by key. It yields the first key not less
  // than the wanted one, hence the equality check after it.
  const auto it = std::ranges::lower_bound(table_.assets, key, {}, &Asset::key);
  if (it == table_.assets.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->compressed, it->decoded_size);
}

// The views point into the table's own text, so they are valid as long as that is. A key without a
// page entry gets the global hashes alone.
std::vector<std::string_view> EmbeddedUiAssets::script_hashes(std::string_view key) const {
  std::vector<std::string_view> out(table_.global_hashes.begin(), table_.global_hashes.end());
  for (const auto& page : table_.pages)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string policy_with_script_hashes(const Policy& policy, std::span<const std::string_view> hashes) {
  auto widen = [&](std::string sources) {
    // Compares whole space-separated sources, so a source that is merely part of a longer one does
    // not count as present.
    auto has = [&](std::string_view s) {
      std::string_view rest = sources;
      while (!rest.empty()) {
        const auto sp = rest.find(' ');
        if (rest.substr(0, sp) == s) return true;
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
      return false;
    };
    auto add = [&](std::string_view s) {
      if (has(s)) return;
      if (!sources.empty()) sources += ' ';
      sources += s;
    };
    add("'self'");
    for (auto h : hashes) add(h);
    return sources;
  };
  std::string out;
  bool script_seen = false;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    if (name == "script-src") {
      script_seen = true;
      out += widen(sources);
    } else {
      out += sources;
    }
  }
  // Without this directive browsers would fall back to default-src for scripts, and the hashes
  // would have nowhere to go.
  if (!script_seen) {
    if (!out.empty()) out += "; ";
    out += "script-src " + widen("");
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a cut-off "%4" or a non-hex
    // "%zz" is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".txt", "text/plain"}};
  for (auto [ext, type] : types)
    if (key.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace

Response serve(const EmbeddedUiAssets& assets, const Policy& policy, std::string_view request_path) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/docs/" the keys are "/docs", "/docs.html", "/docs/index.html" and last "/index.html",
  // which lets the UI handle routes that have no file.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = assets.find(key);
    if (!body) continue;
    Response r;
    r.content_type = content_type_of(key);
    // Goes by the key that matched, not the path asked for, so a fallback answer carries the
    // hashes of "/index.html".
    if (key.ends_with(".html")) {
      const auto hashes = assets.script_hashes(key);
      r.content_security_policy = policy_with_script_hashes(policy, hashes);
    }
    r.body = std::move(*body);
    return r;
  }
  return Response{404, "text/plain", std::nullopt, "not found"};
}

}  // namespace cv::shell
