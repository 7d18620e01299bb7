// Compact and pretty writers. Byte-for-byte the layout our peers expect (serde_json's):
// shortest round-trip doubles with ".0" on integral values, lower-case \u00xx escapes
// for other control characters, everything else written raw.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <cv/json/written_form.hpp>

#include "detail.hpp"

namespace cv::json {
namespace detail {

// The value must be finite: the digit loop and the exponent parse below assume to_chars wrote
// digits, and an infinity or NaN is spelled in letters. The callers here test isfinite first and
// write null instead.
void append_double(std::string& out, double d) {
  // Zero has no leading significant digit to lay out, so it is spelled directly; signbit is needed
  // because -0.0 == 0 is true and the sign would be lost.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest digits and the decimal exponent, then laid out the way ryu does.
  char sci[32];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // double, at most 17, which is why 32 bytes hold the whole text and 20 hold the digits.
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int len = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int e10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus in "e+03" has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, e10);
  // kk is the place of the decimal point counted from the first digit. For 1500 the text is
  // 1.5e+03, so the digits are "15", len is 2, e10 is 3, kk is 4 and k is 2.
  const int kk = e10 + 1;  // digits * 10^(kk - len)
  const int k = kk - len;
  // Integral values of up to 16 digits: 1500 becomes "15", two zeros and ".0". 1e15 has kk 16 and
  // is still written out, while 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 123.45 has len 5 and kk 3, giving "123", a point and
    // "45". Here k is negative, so len - kk is at least 1 and a digit always follows the point.
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(len - kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point. 0.00001 has kk -4 and is written in full;
    // 0.000001 has kk -5 and becomes 1e-6.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(len));
  } else {
    // Exponent form puts one digit before the point and leaves the point out when there is no
    // second digit. The exponent is kk - 1, without a plus sign or padding: 1e16, 1.5e-7.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(len - 1));
    }
    out.push_back('e');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

}  // namespace detail

std::string format_double(double d) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(d)) return "null";
  std::string s;
  detail::append_double(s, d);
  return s;
}

namespace {

// Copies runs that need no escaping in one append and stops just at the bytes that need a
// decision, so the cost for ordinary text is close to a plain copy. The input may hold malformed
// UTF-8; what is appended for it is still well formed.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for a long string and what usually follows it, so that a large text is copied once rather
  // than again by the next small append.
  if (const std::size_t need = out.size() + s.size() + 2; need > out.capacity() && s.size() > 4096)
    out.reserve(std::max(out.capacity() * 2, need + need / 8 + 64));
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* q = detail::scan_plain(p, end);
    out.append(p, q);
    if (q == end) break;
    const auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                                  reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        // As the peer reader replaces them, so that a text reads and writes back the same.
        out.append("\xEF\xBF\xBD");
        // One replacement character stands for the whole broken prefix of a sequence, and reading
        // resumes right after it. For C3 28 the C3 is replaced and the 28 is then written as an
        // ordinary "(".
        p = q + detail::utf8_maximal_subpart(reinterpret_cast<const unsigned char*>(q),
                                             reinterpret_cast<const unsigned char*>(end));
      } else {
        out.append(q, n);
        p = q + n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    p = q + 1;
  }
  out.push_back('"');
}

template <class T>
void write_integer(std::string& out, T n) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recurses once for each nested container and appends to the same string throughout. Pretty is a
// template parameter, so the compact writer carries no layout tests at run time; level is used
// just for indentation.
template <class J, bool Pretty>
void write(std::string& out, const J& v, int level) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded: out.append("null"); return;
    case J::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); return;
    case J::value_t::number_integer: write_integer(out, v.template get<std::int64_t>()); return;
    case J::value_t::number_unsigned: write_integer(out, v.template get<std::uint64_t>()); return;
    case J::value_t::number_float: {
      const double d = v.template get<double>();
      if (std::isfinite(d)) {
        detail::append_double(out, d);
      } else {
        out.append("null");
      }
      return;
    }
    case J::value_t::string: write_string(out, v.template get_ref<const typename J::string_t&>()); return;
    case J::value_t::binary: {
      // Never produced by our readers; written as its bytes so nothing is lost.
      out.push_back('[');
      bool first = true;
      for (const auto b : v.template get_ref<const typename J::binary_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_integer(out, static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case J::value_t::array: {
      // get_ref borrows the stored container, where get would copy the whole subtree at each
      // level.
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if constexpr (Pretty) newline_indent(out, level + 1);
        write<J, Pretty>(out, e, level + 1);
      }
      if constexpr (Pretty) {
        // The closing bracket goes on its own line just when there were elements, so an empty
        // array stays "[]" in the pretty layout as well.
        if (!arr.empty()) newline_indent(out, level);
      }
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own iteration order; nothing is sorted here. Names go
      // through the same escaping as string values.
      for (const auto& [k, e] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if constexpr (Pretty) newline_indent(out, level + 1);
        write_string(out, k);
        if constexpr (Pretty) {
          out.append(": ");
        } else {
          out.push_back(':');
        }
        write<J, Pretty>(out, e, level + 1);
      }
      if constexpr (Pretty) {
        if (!obj.empty()) newline_indent(out, level);
      }
      out.push_back('}');
      return;
    }
  }
}

template <class J, bool Pretty>
std::string write_root(const J& v) {
  // A modest first reservation spares small documents the repeated growth of an empty string.
  std::string out;
  out.reserve(256);
  write<J, Pretty>(out, v, 0);
  return out;
}

}  // namespace

void append_string(std::string& out, std::string_view s) { write_string(out, s); }

std::string dump(const Value& v) { return write_root<Value, false>(v); }
std::string dump(const Ordered& v) { return write_root<Ordered, false>(v); }
std::string dump_pretty(const Value& v) { return write_root<Value, true>(v); }
std::string dump_pretty(const Ordered& v) { return write_root<Ordered, true>(v); }

}  // namespace cv::json
