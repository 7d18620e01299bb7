// The basic URL parser of the WHATWG URL Standard, without a base URL and without state overrides, over
// UTF-8 text. Every delimiter is ASCII, so the state machine walks bytes; bytes of other characters are
// percent-encoded as they come. The host's IDNA step is ICU's UTS #46 processing.
#include <cv/url/url.hpp>

#include <cv/util/text.hpp>

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

namespace cv::url {
namespace {

using Failure = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for a byte that is_hex accepts; for others it gives a plausible wrong number
// ('g' gives 16), so callers test the byte first.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// This table also decides which schemes count as special: is_special_scheme takes a scheme with a
// port here, plus "file", which has none. Adding a scheme therefore changes how its slashes, host
// and path are read, not just its port. The scheme must already be lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets, each a superset of the one before it (C0 controls and above U+007E are in all).
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// SpecialQuery and Path build on Query, and Userinfo on Path, so a byte added to Query reaches all
// of them. '%' is in none of the sets: an escape already in the input passes unchanged, and "%41"
// does not become "%2541".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return true;
}

void encode_into(std::string& out, char ch, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned copy matters: where char is signed, a byte such as 0xC3 would be negative and the
  // shift below would index before the table. Here it gives "%C3".
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands. Decoded bytes are not read again,
    // so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here but not in forbidden_host: a domain has been percent-decoded by the time it
// is tested, while an opaque host keeps its escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---------- IPv4 ----------

// Decimal, octal after a leading 0, hexadecimal after 0x; values past 32 bits saturate (and then fail).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  // The length test keeps a lone "0" decimal. "0x" with nothing after it loses its prefix, skips
  // the digit loop and counts as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit;
    if (is_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    // The cap of 2^40 lies above the largest limit in parse_ipv4 (2^32), so a capped value still
    // fails there, and it is small enough that the next multiplication by at most 16 cannot
    // overflow 64 bits.
    value = std::min<std::uint64_t>(value * base + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked.
// Neighbouring separators give empty parts: "a..b" splits into "a", "" and "b". The parts are
// views into `s` and must not outlive its text.
std::vector<std::string_view> split_on(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) { return split_on(s, '.'); }

// Decides whether parse_host reads a name as IPv4. Only the last label counts, after dropping one
// trailing dot, so "example.1" goes to parse_ipv4 and is refused there instead of passing as a
// domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("an IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (const auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Failure("an IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Failure("an IPv4 address out of range");
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Failure("an IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---------- IPv6 ----------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const Failure bad("an invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end as '\0', which lets the opening test look at two bytes of text that may be
  // shorter.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':' || p + 1 >= end) return bad;
    p += 2;
    // "::" claims one zero piece for itself, and `compress` holds the index just after it. For
    // "::1" both become 1 and the 1 is stored in address[1], to be moved to the end later.
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return bad;
    if (in[p] == ':') {
      // The colon that ends a piece has been consumed already, so one met here is the second of a
      // pair. Another "::" would leave the length of each gap undecided.
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < end && in[p] == '.') {
      if (length == 0) return bad;
      // The digits were read as hexadecimal, but the dot shows that they begin a dotted IPv4 tail,
      // so they are read again as decimal. The tail fills two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (p < end) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return bad;
        }
        if (p >= end || !is_digit(in[p])) return bad;
        std::optional<unsigned> v4;
        while (p < end && is_digit(in[p])) {
          const unsigned n = static_cast<unsigned>(in[p] - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return bad;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168, which is
        // c0a8. The index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      // A single colon must be followed by another piece or by the second colon of "::", so "1:"
      // fails while "1::" is accepted.
      if (p >= end) return bad;
    } else if (p < end) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // "1::2" has stored 2 in address[2] with piece 3 and compress 2, so one swap exchanges
    // address[7] and address[2].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  // Serialize, writing the first longest run of two or more zero pieces as "::".
  std::size_t best = 8, best_len = 1;
  // The strict comparison with a starting length of 1 leaves a lone zero piece written out and
  // lets the first of two equal runs win. If no run qualifies, `best` stays 8, an index that the
  // writing loop does not reach.
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes "::"; only
      // a run at the very start needs both. 1, six zeros and 2 give "1:" + ":" + "2".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece_text;
    for (unsigned v = address[i]; v || piece_text.empty(); v >>= 4) piece_text.insert(piece_text.begin(), kHex[v & 15]);
    out += piece_text;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---------- hosts ----------

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// UTS #46 with the options of the URL Standard's domain to ASCII: non-transitional, joiners and bidi
// checked, no STD3 rules; hyphen positions and DNS lengths are not checked, so those errors do not count.
const UIDNA* uts46() {
  // Opened on first use, shared by all later calls and not closed. A failed opening is remembered
  // as well, and hosts that need ICU are then refused for the rest of the process.
  static const UIDNA* const idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &ec);
    return U_SUCCESS(ec) ? made : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kUncheckedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, std::string> uts46_to_ascii(const std::string& domain) {
  if (!uts46()) return Failure("a host that cannot be read: no IDNA processing available");
  // A first guess at the size. On overflow ICU returns the length it needs, and the second attempt
  // runs with exactly that. The casts to 32 bits hold because parse limits its text to 64 KiB.
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode ec = U_ZERO_ERROR;
    const auto n = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                          static_cast<std::int32_t>(out.size()), &info, &ec);
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // ICU reports a bad name in info.errors while `ec` still says success, so both have to be
    // tested.
    if (U_FAILURE(ec) || (info.errors & ~kUncheckedErrors) != 0) return Failure("a host that is not a valid name");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return Failure("a host that is not a valid name");
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (const auto label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
  std::string out;
  // An ASCII name with an "xn--" label still goes through ICU, which checks the encoded label;
  // lower-casing alone would let a malformed one pass.
  if (ascii && !punycode) {
    // For plain ASCII the mapping is lower-casing alone.
    out = domain;
    std::transform(out.begin(), out.end(), out.begin(), lower);
  } else {
    if (!cv::util::valid_utf8(domain)) return Failure("a host that is not UTF-8 text");
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return mapped;
    out = std::move(*mapped);
  }
  if (out.empty()) return Failure("an empty host");
  // Tested on the finished name, since percent-decoding and the mapping can both produce
  // delimiters. "a%2Fb" arrives here as "a/b" and is refused; tested earlier, the slash would have
  // been missed.
  if (std::any_of(out.begin(), out.end(), [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); }))
    return Failure("a host with a character that is not allowed in a name");
  return out;
}

std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return Failure("an unclosed IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return Failure(v6.error());
    return ParsedHost{HostKind::IPv6, *v6};
  }
  if (opaque) {
    std::string out;
    for (const char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return Failure("a host with a character that is not allowed");
      encode_into(out, c, Set::C0);
    }
    return ParsedHost{HostKind::Opaque, out};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Failure(ascii.error());
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Failure(v4.error());
    return ParsedHost{HostKind::IPv4, *v4};
  }
  return ParsedHost{HostKind::Domain, *ascii};
}

// ---------- paths ----------

bool is_drive_letter(std::string_view s, bool normalized) {
  // The '|' spelling is accepted from input; the Path state rewrites it to ':' when it stores the
  // first segment, so stored paths are tested with `normalized` set.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Escaped dots count as dots, otherwise "%2e%2e" would stay in the path as an ordinary segment and
// whoever decodes it later could climb a directory.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten(Url& u) {
  // A drive letter is the root of a file path: ".." after "C:" leaves it in place. On an empty
  // path ".." does nothing.
  if (u.scheme == "file" && u.path.size() == 1 && is_drive_letter(u.path[0], true)) return;
  if (!u.path.empty()) u.path.pop_back();
}

// The position of the parser in the text. A state that finds a byte belonging to the next one sets
// that state and steps `p` back, so that the loop's increment delivers the same byte again.
enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::path_and_query() const {
  std::string out;
  if (opaque_path) {
    out = path.empty() ? "" : path.front();
  } else {
    for (const auto& segment : path) out += "/" + segment;
  }
  // A request target cannot be empty, so a URL without a path, which schemes that are not special
  // may have, asks for "/".
  if (out.empty()) out.push_back('/');
  if (query) out += "?" + *query;
  return out;
}

std::string Url::host_and_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would be written as "//a" and read back
    // as a host. The "/." before it disappears on parsing: "x:/.//a" yields the segments "" and
    // "a" again.
    out += "/.";
  }
  if (opaque_path) {
    out += path.empty() ? "" : path.front();
  } else {
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view text) {
  if (text.size() > kMaxLength) return Failure("text longer than 64 KiB");
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  // Tabs and line breaks go before any state runs, wherever they stand, so "exa", a tab and "mple"
  // read as one name. Positions below refer to `s`, not to `text`.
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  Url u;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t end = s.size();
  // The loop runs once past the last byte, for the end-of-input step; `c` is then '\0' and `eof` true.
  for (std::size_t p = 0;; ++p) {
    // A NUL byte inside the text also makes `c` '\0', so the end has to be recognised by `eof` and
    // not by `c`.
    const bool eof = p >= end;
    const char c = eof ? '\0' : s[p];
    const bool slashlike = c == '/' || (u.special() && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (eof || !is_alpha(c)) return Failure("no scheme");
        buffer += lower(c);
        state = State::Scheme;
        break;
      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (c == ':' && !eof) {
          u.scheme = std::move(buffer);
          buffer.clear();
          if (u.scheme == "file") {
            state = State::File;
          } else if (u.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (p + 1 < end && s[p + 1] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            u.opaque_path = true;
            // The OpaquePath state appends to path.front(), so the single element must exist
            // before that state starts.
            u.path.emplace_back();
            state = State::OpaquePath;
          }
        } else {
          return Failure("no scheme");
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && p + 1 < end && s[p + 1] == '/') ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@' && !eof) {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first colon separates name and password. Later ones are encoded as "%3A",
            // also when they follow another '@'.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? u.password : u.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (eof || slashlike || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return Failure("credentials without a host");
          // What was buffered since the last '@' is host and port, so go back and let the Host
          // state read it. This relies on the buffer holding one byte per input byte; the extra 1
          // offsets the loop's increment.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !eof && !inside_brackets) {
          if (buffer.empty()) return Failure("no host");
          u.host_text = buffer;
          auto host = parse_host(buffer, !u.special());
          if (!host) return Failure(host.error());
          u.host_kind = host->kind;
          u.host = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (eof || slashlike || c == '?' || c == '#') {
          --p;
          if (u.special() && buffer.empty()) return Failure("no host");
          u.host_text = buffer;
          if (buffer.empty()) {
            u.host_kind = HostKind::Empty;
          } else {
            auto host = parse_host(buffer, !u.special());
            if (!host) return Failure(host.error());
            u.host_kind = host->kind;
            u.host = std::move(host->text);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || slashlike || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, which keeps the 32-bit value from overflowing however
              // many digits follow. Leading zeros are harmless: "00080" is 80.
              if (port > 65535) return Failure("a port out of range");
            }
            // For a scheme without a default the comparison is with an empty optional, which
            // differs from any number, so the port is kept.
            if (default_port(u.scheme) != port) u.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Failure("a port that is not a number");
        }
        break;
      case State::File:
        u.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer stays: it becomes the first path segment
          } else if (buffer.empty()) {
            u.host_text.clear();
            state = State::PathStart;
          } else {
            u.host_text = buffer;
            auto host = parse_host(buffer, false);
            if (!host) return Failure(host.error());
            u.host_kind = host->text == "localhost" ? HostKind::Empty : host->kind;
            u.host = host->text == "localhost" ? std::string() : std::move(host->text);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        if (u.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?' && !eof) {
          u.query.emplace();
          state = State::Query;
        } else if (c == '#' && !eof) {
          u.fragment.emplace();
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (eof || slashlike || c == '?' || c == '#') {
          const bool slash = !eof && slashlike;
          if (double_dot(buffer)) {
            shorten(u);
            // A closing ".." or "." leaves a directory, shown by an empty last segment: "/a/b/.."
            // becomes "/a/". When a slash follows, the next segment takes that place and nothing
            // is added.
            if (!slash) u.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            u.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (u.scheme == "file" && u.path.empty() && is_drive_letter(buffer, false)) buffer[1] = ':';
            u.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?' && !eof) {
            u.query.emplace();
            state = State::Query;
          } else if (c == '#' && !eof) {
            u.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          // Encoded while buffering, so segments are stored in their final form and href and
          // path_and_query write them as they are.
          encode_into(buffer, c, Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?' && !eof) {
          u.query.emplace();
          state = State::Query;
        } else if (c == '#' && !eof) {
          u.fragment.emplace();
          state = State::Fragment;
        } else if (!eof) {
          encode_into(u.path.front(), c, Set::C0);
        }
        break;
      case State::Query:
        if (eof || c == '#') {
          for (const char b : buffer) encode_into(*u.query, b, u.special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (!eof) {
            u.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (!eof) encode_into(*u.fragment, c, Set::Fragment);
        break;
    }
    if (eof && p >= end) break;
  }
  return u;
}

std::expected<Url, std::string> parse_http(std::string_view text) {
  auto u = parse(text);
  if (!u) return u;
  // The scheme is all that needs testing, since parse already refuses an http or https URL without
  // a host.
  if (u->scheme != "http" && u->scheme != "https") return Failure("not an http or https URL");
  return u;
}

bool is_loopback_as_written(const Url& url) {
  const std::string_view h = url.host_text;
  if (url.host_kind == HostKind::IPv6) return h == "[::1]";
  // The second test uses the parsed host: "LOCALHOST" passes under http, where hosts are
  // lower-cased, but not under a scheme with opaque hosts, nor under "file", which drops the name.
  if (iequals(h, "localhost")) return url.host == "localhost";
  if (url.host_kind != HostKind::IPv4) return false;
  const auto parts = split_dots(h);
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
  }
  return parts[0] == "127";
}

namespace {

// A name or value of form text: '+' read as a blank, then percent-escapes decoded. Strict reading
// refuses a '%' that starts no escape and text that does not decode to UTF-8.
std::optional<std::string> form_decode(std::string_view in, bool strict) {
  std::string blanks(in);
  // Must come before decoding, or an escaped plus would turn into a blank as well: "a+b%2Bc" is "a
  // b+c".
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  for (std::size_t i = 0; strict && i < blanks.size(); ++i)
    if (blanks[i] == '%' && !(i + 2 < blanks.size() && is_hex(blanks[i + 1]) && is_hex(blanks[i + 2]))) return std::nullopt;
  auto out = percent_decode(blanks);
  if (strict && !cv::util::valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> form_fields(std::string_view text, bool strict) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto piece : split_on(text, '&')) {
    // Empty pieces, as in "a=1&&b=2" or empty text, give no pair. In the others the first '='
    // separates, so "a=b=c" is the name "a" with the value "b=c".
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq), strict);
    auto value = form_decode(eq == piece.npos ? std::string_view() : piece.substr(eq + 1), strict);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  // The dereference holds because form_decode returns nothing only when `strict` is set; a new
  // refusal there must keep to that.
  return *form_fields(text, false);
}

std::optional<std::vector<std::pair<std::string, std::string>>> strict_form_pairs(std::string_view text) {
  return form_fields(text, true);
}

std::string redact(std::string_view url) {
  if (auto u = parse(url)) {
    // An opaque path ("user:secret@host" reads as one) is where a user part would be.
    if (u->opaque_path) return u->scheme + ":";
    // Both parts have to go, since href writes the '@' as soon as either is present.
    u->username.clear();
    u->password.clear();
    u->query.reset();
    u->fragment.reset();
    return u->href();
  }
  // Text that is no URL: at most the scheme and a host that reads as one, taken from between the last
  // '@' and the port or path, so that no part of a user part shows.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  auto u = parse(std::string(url.substr(0, colon)) + "://" + std::string(host));
  if (!u || u->host.empty()) return {};
  return u->scheme + "://" + u->host;
}

std::string invalid_url_message(std::string_view url) {
  const auto shown = redact(url);
  return shown.empty() ? "invalid URL (not shown, as it may hold credentials)" : "invalid URL: " + shown;
}

}  // namespace cv::url
