// A reference for 16-bit float formats in the tests: decoding by ldexp and correct rounding by
// searching the sorted list of a format's values, independent of the library under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "exec/semantics/float_math.h"

namespace float_reference {

using R = exec::fp::Rounding;

// A 16-bit format, decoded independently of the library: ldexp on the fields.
struct Narrow {
  int exp_bits, man_bits;
  int bias() const { return (1 << (exp_bits - 1)) - 1; }
  uint16_t inf() const { return uint16_t(((1 << exp_bits) - 1) << man_bits); }
  double decode(uint16_t b) const {
    int field = (b >> man_bits) & ((1 << exp_bits) - 1);
    int man = b & ((1 << man_bits) - 1);
    double mag;
    if (field == (1 << exp_bits) - 1)
      mag = man ? NAN : INFINITY;
    else if (field == 0)
      mag = std::ldexp(double(man), 1 - bias() - man_bits);
    else
      mag = std::ldexp(double(man + (1 << man_bits)), field - bias() - man_bits);
    return (b & 0x8000) ? -mag : mag;
  }
  // The correctly rounded encoding of x, found among all finite values. T is double or a wider
  // type (__float128) holding x exactly.
  template <class T = double> uint16_t round(T x, R r) const {
    static std::vector<double> tables[2];
    std::vector<double> &values = tables[man_bits == 10];
    if (values.empty())
      for (uint16_t b = 0; b < inf(); ++b)
        values.push_back(decode(b));
    bool negative = x < 0 || (x == 0 && T(1) / x < 0);
    uint16_t sign = negative ? 0x8000 : 0;
    T mag = negative ? -x : x;
    if (mag > T(std::numeric_limits<double>::max()))
      return sign | inf();
    std::size_t hi = std::upper_bound(values.begin(), values.end(), mag,
                                      [](T m, double v) { return m < T(v); }) -
                     values.begin();
    std::size_t lo = hi - 1;
    if (T(values[lo]) == mag)
      return uint16_t(sign | lo);
    T above = hi < values.size() ? T(values[hi]) : T(std::ldexp(1.0, bias() + 1));
    bool toward_zero = r == R::Zero || (r == R::Down && !negative) || (r == R::Up && negative);
    std::size_t pick;
    if (r == R::Nearest) {
      T below_gap = mag - T(values[lo]), above_gap = above - mag;
      pick = below_gap < above_gap ? lo : above_gap < below_gap ? hi : (lo % 2 == 0 ? lo : hi);
    } else {
      pick = toward_zero ? lo : hi;
    }
    return uint16_t(sign | (pick < values.size() ? pick : inf()));
  }
};
constexpr Narrow kF16{5, 10}, kBF16{8, 7};

} // namespace float_reference
