// Inside the JSON tree: number texts, the normalised decimal that decides whether a double
// holds one without loss, and the kind of node a number is kept as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsNumberChar(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The double a valid JSON number text reads as; false when it lies beyond the double's
// range, which the caller decides on (see NumberKind).
bool ToDouble(std::string_view text, double* d);

// The normalised decimal of a number text: significant digits without leading or trailing
// zeros, and the exponent of the first of them (d.ddd x 10^exp). Zero has no digits.
struct Decimal {
  std::string digits;
  int64_t exp = 0;
};

// The normalised decimal of a valid number text.
Decimal Normalise(std::string_view t);
// The normalised decimal of a finite double's shortest round-trip form, sign left out: the
// digits and exponent both the reader's loss check and the written form are made of.
Decimal Shortest(double v);

// The kind of node a valid number text is kept as.
Kind NumberKind(std::string_view text);

}  // namespace coreconf::json
