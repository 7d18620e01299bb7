/*
 * Turns the JSON text describing a release into a Release for one platform. read_manifest checks
 * the version, the optional texts and the date, then tries the caller's keys in order to pick the
 * package; platform_keys builds such a list, and parse_rfc3339 converts the publication date to
 * UTC. Failures travel as std::unexpected texts, and the first one found ends the reading. No
 * state is kept between calls.
 */
#include <cv/updater/manifest.hpp>

#include <cv/json/json.hpp>

#include <cstdio>

namespace cv::updater {

namespace chrono = std::chrono;

namespace {

// Exactly `n` decimal digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // A range that runs past the end gives nullopt, so parse_rfc3339 can ask for its date and time
  // fields before it knows the text is long enough.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool char_at(std::string_view s, std::size_t at, std::string_view allowed) {
  return at < s.size() && allowed.find(s[at]) != std::string_view::npos;
}

// The result has two layers: an absent or null key is a success holding nullopt, while a value of
// another type is an error, so callers test the outer layer first.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string("The release JSON's \"") + key + "\" is not a text");
  return it->get<std::string>();
}

std::expected<Package, std::string> read_package(const json::Value& entry, const std::string& where) {
  if (!entry.is_object()) return std::unexpected("The release JSON's " + where + " is not an object");
  Package p;
  for (auto [key, out] : {std::pair{"url", &p.url}, std::pair{"signature", &p.signature}}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
      return std::unexpected("The release JSON's " + where + " has no text \"" + key + "\"");
    *out = it->get<std::string>();
  }
  return p;
}

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update platform key for this processor"
#endif
}

std::vector<std::string> platform_keys(const std::optional<std::string>& package_kind) {
  std::vector<std::string> keys;
  if (package_kind) keys.push_back(platform_key() + "-" + *package_kind);
  keys.push_back(platform_key());
  return keys;
}

std::expected<chrono::sys_seconds, std::string> parse_rfc3339(std::string_view s) {
  auto invalid = std::unexpected(std::string("\"").append(s).append("\" is not an RFC 3339 date-time"));
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !char_at(s, 4, "-") || !char_at(s, 7, "-") ||
      !char_at(s, 10, "Tt") || !char_at(s, 13, ":") || !char_at(s, 16, ":"))
    return invalid;
  const chrono::year_month_day date{chrono::year(*year), chrono::month(unsigned(*month)), chrono::day(unsigned(*day))};
  // ok() rejects days the calendar lacks, such as 2026-02-29, which the digit checks let through.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return invalid;
  // The fixed part ends at 19. In "2026-01-05T09:30:00.5+02:00" the fraction moves `at` to 21 and
  // the six characters of the offset move it to 27, the text's size; anything left over is refused
  // below.
  std::size_t at = 19;
  if (char_at(s, at, ".")) {
    const auto first = ++at;
    while (char_at(s, at, "0123456789")) ++at;
    if (at == first) return invalid;
  }
  chrono::minutes offset{0};
  if (char_at(s, at, "Zz")) {
    ++at;
  } else if (char_at(s, at, "+-")) {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || !char_at(s, at + 3, ":") || *oh > 23 || *om > 59) return invalid;
    // The offset is how far local time runs ahead of UTC, hence the subtraction at the end: 09:30
    // at +02:00 becomes 07:30 UTC.
    offset = chrono::hours(*oh) + chrono::minutes(*om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return invalid;
  }
  if (at != s.size()) return invalid;
  // A leap second (:60) lands on the first second of the next minute.
  return chrono::sys_days(date) + chrono::hours(*hour) + chrono::minutes(*minute) + chrono::seconds(*second) - offset;
}

std::string utc_text(chrono::sys_seconds t) {
  // floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const auto day = chrono::floor<chrono::days>(t);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{t - day};
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u" "T%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return out;
}

std::expected<Release, std::string> read_manifest(std::string_view text, std::span<const std::string> keys) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("The release JSON is not valid JSON: " + parsed.error().to_string());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("The release JSON is not an object"));

  Release r;
  auto version = doc.find("version");
  // "name" is consulted only when "version" is absent; a "version" that is null or a number is an
  // error.
  if (version == doc.end()) version = doc.find("name");
  if (version == doc.end() || !version->is_string())
    return std::unexpected(std::string("The release JSON has no text \"version\""));
  std::string_view version_text = version->get_ref<const std::string&>();
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto v = Version::parse(version_text);
  if (!v) return std::unexpected("The release JSON's version is not valid: " + v.error());
  r.version = std::move(*v);

  auto notes = optional_text(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  r.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date) {
    auto t = parse_rfc3339(**date);
    if (!t) return std::unexpected("The release JSON's \"pub_date\" is not valid: " + t.error());
    r.published = *t;
  }

  // `keys` must not be empty. The last key is named because platform_keys puts the plain platform
  // key there.
  const std::string missing = "The release JSON has no package for the platform " + keys.back();
  auto platforms = doc.find("platforms");
  if (platforms == doc.end()) {
    // With just one of the two fields present, read_package goes on to name the one that is
    // lacking, which tells the publisher more than "no package".
    if (!doc.contains("url") && !doc.contains("signature")) return std::unexpected(missing);
    auto p = read_package(doc, "top level");
    if (!p) return std::unexpected(p.error());
    r.package = std::move(*p);
    return r;
  }
  if (!platforms->is_object()) return std::unexpected(std::string("The release JSON's \"platforms\" is not an object"));
  // The first key found decides. A malformed entry under the package-kind key is an error and does
  // not fall back to the plain key.
  for (const auto& key : keys) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    auto p = read_package(*entry, "platform " + key);
    if (!p) return std::unexpected(p.error());
    r.package = std::move(*p);
    return r;
  }
  return std::unexpected(missing);
}

}  // namespace cv::updater
