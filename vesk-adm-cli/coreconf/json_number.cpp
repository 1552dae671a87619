// Numbers: the normalised decimal of a text and of a double, and the kind of node a number
// is kept as (its own text, or the double's form when that loses nothing).
#include "vesk-adm-cli/coreconf/json_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace coreconf::json {

bool ToDouble(std::string_view text, double* d) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *d);
  return r.ec == std::errc();
}

namespace {

// Exponents are counted up to this, far beyond any double, so that no sum overflows.
constexpr int64_t kExpCap = int64_t{1} << 40;

// d.digits with the decimal point where d.exp puts it: "120", "1.5", "0.000001".
void AppendPlain(std::string& out, const Decimal& d) {
  const auto k = static_cast<int64_t>(d.digits.size());
  if (d.exp >= k - 1) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp - (k - 1)), '0');
  } else if (d.exp >= 0) {
    out.append(d.digits, 0, static_cast<size_t>(d.exp + 1));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
}

// One digit, the point and the others, then the exponent with its sign and at least two
// digits when positive: "1e+21", "1.5e+300", "1e-7".
void AppendExponent(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  const int64_t a = d.exp < 0 ? -d.exp : d.exp;
  if (d.exp > 0 && a < 10) out += '0';
  out += std::to_string(a);
}

}  // namespace

Decimal Normalise(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  const size_t expAt = std::min(t.find_first_of("eE"), t.size());
  const std::string_view mantissa = t.substr(0, expAt);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Leading zeros go: the whole part's, and the fraction's when no other digit came before.
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  int64_t leadFracZeros = 0;
  if (whole.empty()) {
    const size_t zeros = std::min(frac.find_first_not_of('0'), frac.size());
    frac.remove_prefix(zeros);
    leadFracZeros = static_cast<int64_t>(zeros);
  }
  Decimal d;
  d.digits.reserve(whole.size() + frac.size());
  d.digits.append(whole).append(frac);
  const auto point = static_cast<int64_t>(whole.size());  // digits before the decimal point
  int64_t e = 0;
  if (expAt < t.size()) {
    size_t i = expAt + 1;  // past e or E
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    for (; i < t.size(); ++i) e = std::min(kExpCap, e * 10 + (t[i] - '0'));
    if (neg) e = -e;
  }
  d.digits.erase(std::min(d.digits.find_last_not_of('0') + 1, d.digits.size()));
  if (d.digits.empty()) return Decimal{};
  // Value = 0.DIGITS x 10^(point - leadFracZeros + e)  ->  D.IGITS x 10^(that - 1)
  d.exp = (point > 0 ? point : -leadFracZeros) + e - 1;
  return d;
}

Decimal Shortest(double v) {
  if (v == 0) return Decimal{};
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // "-d.ddde+XX": one digit, the others after the point, the exponent.
  const size_t i = (s[0] == '-') ? 1 : 0;
  const size_t expAt = s.find('e', i);
  Decimal d;
  d.digits.assign(1, s[i]);
  if (s[i + 1] == '.') d.digits.append(s.substr(i + 2, expAt - (i + 2)));
  d.digits.erase(std::min(d.digits.find_last_not_of('0') + 1, d.digits.size()));
  std::from_chars(s.data() + expAt + 1 + (s[expAt + 1] == '+'), s.data() + s.size(), d.exp);
  return d;
}

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string out = d < 0 ? "-" : "";
  const double mag = std::fabs(d);
  if (mag >= 1e-6 && mag < 1e21) {
    AppendPlain(out, Shortest(d));
  } else {
    AppendExponent(out, Shortest(d));
  }
  return out;
}

Kind NumberKind(std::string_view text) {
  // A whole number of at most 15 digits is exact in a double and is its own shortest form.
  const size_t digits = text.size() - (text[0] == '-');
  bool simple = digits <= 15;
  for (size_t k = text[0] == '-'; simple && k < text.size(); ++k) simple = IsDigit(text[k]);
  if (simple) return kIntKind;
  const Decimal lit = Normalise(text);
  double d = 0;
  if (!ToDouble(text, &d)) {
    // Out of range: above it the value is held as null, below it as a signed zero.
    if (!lit.digits.empty() && lit.exp > 0) return kHugeKind;
    d = text[0] == '-' ? -0.0 : 0.0;
  }
  const Decimal shortest = Shortest(d);
  return (shortest.digits == lit.digits && shortest.exp == lit.exp) ? kNumberKind : kLiteralKind;
}

}  // namespace coreconf::json
