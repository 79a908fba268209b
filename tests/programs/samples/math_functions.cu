// The device's math library against the host's: sinf, cosf, expf, logf, powf, sqrtf, erff,
// fabsf, fminf and their double versions over ranges of arguments, each result within the
// maximum error CUDA documents for the function (with -use_fast_math, for the intrinsic it
// becomes), and special arguments (zeros, infinities, NaN) giving exactly the C99 results.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sample_check.h"

enum Function { Sin, Cos, Exp, Log, Pow, Sqrt, Erf, Fabs, Fmin, kFunctions };
static const char *const kNames[kFunctions] = {"sin",  "cos", "exp",  "log", "pow",
                                               "sqrt", "erf", "fabs", "fmin"};

#ifdef SAMPLE_FAST_MATH
constexpr bool kFastMath = true;
#else
constexpr bool kFastMath = false;
#endif

__device__ float evaluate(int function, float x, float y) {
  switch (function) {
  case Sin:
    return sinf(x);
  case Cos:
    return cosf(x);
  case Exp:
    return expf(x);
  case Log:
    return logf(x);
  case Pow:
    return powf(x, y);
  case Sqrt:
    return sqrtf(x);
  case Erf:
    return erff(x);
  case Fabs:
    return fabsf(x);
  case Fmin:
    return fminf(x, y);
  }
  return 0;
}

__device__ double evaluate(int function, double x, double y) {
  switch (function) {
  case Sin:
    return sin(x);
  case Cos:
    return cos(x);
  case Exp:
    return exp(x);
  case Log:
    return log(x);
  case Pow:
    return pow(x, y);
  case Sqrt:
    return sqrt(x);
  case Erf:
    return erf(x);
  case Fabs:
    return fabs(x);
  case Fmin:
    return fmin(x, y);
  }
  return 0;
}

template <typename T>
__global__ void evaluateAll(int function, const T *x, const T *y, T *out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    out[i] = evaluate(function, x[i], y[i]);
}

// The reference in a wider type: double for float results, long double for double results.
static double reference(int function, float x, float y) {
  double a = x, b = y;
  switch (function) {
  case Sin:
    return std::sin(a);
  case Cos:
    return std::cos(a);
  case Exp:
    return std::exp(a);
  case Log:
    return std::log(a);
  case Pow:
    return std::pow(a, b);
  case Sqrt:
    return std::sqrt(a);
  case Erf:
    return std::erf(a);
  case Fabs:
    return std::fabs(a);
  case Fmin:
    return std::fmin(a, b);
  }
  return 0;
}

static long double reference(int function, double x, double y) {
  long double a = x, b = y;
  switch (function) {
  case Sin:
    return std::sin(a);
  case Cos:
    return std::cos(a);
  case Exp:
    return std::exp(a);
  case Log:
    return std::log(a);
  case Pow:
    return std::pow(a, b);
  case Sqrt:
    return std::sqrt(a);
  case Erf:
    return std::erf(a);
  case Fabs:
    return std::fabs(a);
  case Fmin:
    return std::fmin(a, b);
  }
  return 0;
}

// Maximum error in ulps of the correctly rounded result, from CUDA's table of standard
// functions (the table's functions: sinf 2, cosf 2, expf 2, logf 1, powf 4, sqrtf 0, erff 2;
// sin 2, cos 2, exp 1, log 1, pow 2, sqrt 0, erf 2; fabs and fmin exact).
static const double kFloatUlps[kFunctions] = {2, 2, 2, 1, 4, 0, 2, 0, 0};
static const double kDoubleUlps[kFunctions] = {2, 2, 1, 1, 2, 0, 2, 0, 0};

// The size of one ulp at `value` in a type with `digits` significand bits.
static long double ulpAt(long double value, int digits, int minExponent) {
  int exponent = value == 0 ? minExponent : std::max(std::ilogb(value), minExponent);
  return std::ldexp(1.0L, exponent - (digits - 1));
}

// How far from `exact` `got` may be, as an absolute amount. With -use_fast_math the float
// functions become intrinsics: __sinf and __cosf have an absolute error of at most 2^-21.41
// and 2^-21.19 on [-pi, pi]; __expf 2 + floor(|1.173 x|) ulps; __logf 2^-21.41 absolute on
// [0.5, 2] and 3 ulps elsewhere; sqrtf 1 ulp (-prec-sqrt=false); __powf is
// 2^(y * __log2f(x)) through __exp2f (2 ulps) and __log2f (2^-22 absolute on [0.5, 2],
// 2 ulps elsewhere), so an error e in log2 x becomes a relative error of ln 2 * |y| * e.
// Ulps are measured in the binade of the larger of the result and the reference, so that a
// result just past a power of two is not judged by the smaller ulp below it.
static long double allowedError(int function, float x, float y, long double exact, float got) {
  const long double ulp = std::max(ulpAt(exact, FLT_MANT_DIG, FLT_MIN_EXP - 1),
                                   ulpAt(got, FLT_MANT_DIG, FLT_MIN_EXP - 1));
  const long double half = 0.5L * ulp; // the correctly rounded result may be that far off
  if (!kFastMath)
    return kFloatUlps[function] * ulp + half;
  switch (function) {
  case Sin:
    return std::ldexp(1.0L, -21) / std::pow(2.0L, 0.41L) + half;
  case Cos:
    return std::ldexp(1.0L, -21) / std::pow(2.0L, 0.19L) + half;
  case Exp:
    return (2 + std::floor(std::fabs(1.173L * x))) * ulp + half;
  case Log:
    return x >= 0.5f && x <= 2.0f ? std::ldexp(1.0L, -21) / std::pow(2.0L, 0.41L) + half
                                  : 3 * ulp + half;
  case Sqrt:
    return ulp + half;
  case Pow: {
    long double log2x = std::log2((long double)x);
    long double logError = std::ldexp(1.0L, -22) * std::max(1.0L, std::fabs(log2x));
    long double t = std::fabs(y * log2x);
    // The product y * log2 x rounds too (u relative), then __exp2f adds its 2 ulps.
    long double relative = std::log(2.0L) * (std::fabs(y) * logError + std::ldexp(t, -24));
    return relative * std::fabs(exact) + 2 * ulp + half;
  }
  default:
    return kFloatUlps[function] * ulp + half;
  }
}

static long double allowedError(int function, double, double, long double exact, double got) {
  const long double ulp = std::max(ulpAt(exact, DBL_MANT_DIG, DBL_MIN_EXP - 1),
                                   ulpAt(got, DBL_MANT_DIG, DBL_MIN_EXP - 1));
  return kDoubleUlps[function] * ulp + 0.5L * ulp;
}

template <typename T> static bool subnormal(T value) {
  return std::fpclassify(value) == FP_SUBNORMAL;
}

// Arguments spread over each function's interesting range.
template <typename T>
static void arguments(int function, std::mt19937 &random, std::vector<T> &x, std::vector<T> &y) {
  const bool isFloat = sizeof(T) == sizeof(float);
  auto uniform = [&](double low, double high) {
    return T(std::uniform_real_distribution<double>(low, high)(random));
  };
  auto logUniform = [&](double lowExponent, double highExponent) {
    return T(std::exp2(std::uniform_real_distribution<double>(lowExponent, highExponent)(random)));
  };
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < 2048; ++k) {
    T a = 0, b = 0;
    switch (function) {
    case Sin:
    case Cos:
      // The intrinsics' bound holds on [-pi, pi] only; the library reduces any argument.
      a = kFastMath && isFloat ? uniform(-pi, pi)
          : k % 4 == 0         ? uniform(-1e6, 1e6)
                               : uniform(-10, 10);
      break;
    case Exp:
      a = isFloat ? uniform(-87, 88) : uniform(-700, 700);
      break;
    case Log:
    case Sqrt:
      a = isFloat ? logUniform(-125, 127) : logUniform(-1000, 1000);
      break;
    case Pow:
      a = uniform(0.01, 100);
      b = k % 2 ? uniform(-8, 8) : T(std::round(uniform(-8, 8)));
      break;
    case Erf:
      a = uniform(-5, 5);
      break;
    case Fabs:
      a = (k % 2 ? -1 : 1) * logUniform(-100, 100);
      break;
    case Fmin:
      a = uniform(-100, 100);
      b = k % 8 == 0 ? a : uniform(-100, 100);
      break;
    }
    x.push_back(a);
    y.push_back(b);
  }
  // Subnormal arguments where the library must honour them (-use_fast_math flushes them).
  if (!(kFastMath && isFloat) && (function == Sqrt || function == Log || function == Fabs)) {
    for (T tiny : {std::numeric_limits<T>::denorm_min(), T(std::numeric_limits<T>::min() / 3)}) {
      x.push_back(tiny);
      y.push_back(0);
    }
  }
}

template <typename T>
static std::vector<T> runOnDevice(int function, const std::vector<T> &x, const std::vector<T> &y) {
  int n = static_cast<int>(x.size());
  sample::DeviceBuffer<T> dx(n), dy(n), dout(n);
  dx.upload(x);
  dy.upload(y);
  evaluateAll<T><<<(n + 127) / 128, 128>>>(function, dx.get(), dy.get(), dout.get(), n);
  CUDA_CHECK_LAUNCH();
  std::vector<T> out;
  dout.download(out);
  return out;
}

template <typename T> static int checkRanges(const char *type, std::mt19937 &random) {
  int mismatches = 0;
  for (int function = 0; function < kFunctions; ++function) {
    std::vector<T> x, y;
    arguments(function, random, x, y);
    std::vector<T> got = runOnDevice(function, x, y);
    sample::Mismatches wrong(kNames[function]);
    for (size_t i = 0; i < x.size(); ++i) {
      long double exact = reference(function, x[i], y[i]);
      long double allowed = allowedError(function, x[i], y[i], exact, got[i]);
      // Flushing to zero: a subnormal result may come back as zero under -use_fast_math.
      bool flushed = kFastMath && sizeof(T) == sizeof(float) && got[i] == 0 &&
                     subnormal(static_cast<T>(exact));
      // Every argument here has a finite result.
      bool close = std::isfinite(got[i]) && std::fabs(got[i] - exact) <= allowed;
      if (!close && !flushed)
        wrong.report("%s(%.17g, %.17g) = %.17g, expected %.17Lg within %.3Lg", type,
                     static_cast<double>(x[i]), static_cast<double>(y[i]),
                     static_cast<double>(got[i]), exact, allowed);
    }
    mismatches += wrong.count();
  }
  return mismatches;
}

template <typename T> struct Special {
  int function;
  T x, y, expected;
  bool alsoFastMath; // the intrinsics define this case too
};

// C99's results at special arguments, which CUDA's library follows exactly.
template <typename T> static int checkSpecials(const char *type) {
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  const Special<T> table[] = {
      {Sin, 0, 0, 0, true},         {Sin, -0.0, 0, -0.0, true},  {Sin, inf, 0, nan, true},
      {Cos, 0, 0, 1, false},        {Cos, -inf, 0, nan, true},   {Exp, 0, 0, 1, false},
      {Exp, -inf, 0, 0, true},      {Exp, inf, 0, inf, true},    {Exp, nan, 0, nan, true},
      {Log, 1, 0, 0, false},        {Log, 0, 0, -inf, true},     {Log, -0.0, 0, -inf, true},
      {Log, -1, 0, nan, true},      {Log, inf, 0, inf, true},    {Pow, nan, 0, 1, false},
      {Pow, 1, nan, 1, false},      {Pow, -2, 0.5, nan, false},  {Pow, 0, -1, inf, false},
      {Pow, -0.0, -3, -inf, false}, {Pow, 0.5, inf, 0, false},   {Pow, -1, inf, 1, false},
      {Sqrt, 0, 0, 0, true},        {Sqrt, -0.0, 0, -0.0, true}, {Sqrt, -1, 0, nan, true},
      {Sqrt, inf, 0, inf, true},    {Sqrt, 4, 0, 2, false},      {Erf, 0, 0, 0, true},
      {Erf, -0.0, 0, -0.0, true},   {Erf, inf, 0, 1, true},      {Erf, -inf, 0, -1, true},
      {Fabs, -0.0, 0, 0, true},     {Fabs, -inf, 0, inf, true},  {Fabs, nan, 0, nan, true},
      {Fmin, nan, 1, 1, true},      {Fmin, 1, nan, 1, true},     {Fmin, nan, nan, nan, true},
      {Fmin, -inf, 5, -inf, true},  {Fmin, 2, -3, -3, true},
  };
  sample::Mismatches wrong("special arguments");
  const bool fast = kFastMath && sizeof(T) == sizeof(float);
  for (const Special<T> &row : table) {
    if (fast && !row.alsoFastMath)
      continue;
    std::vector<T> got = runOnDevice(row.function, std::vector<T>{row.x}, std::vector<T>{row.y});
    bool same = std::isnan(row.expected)
                    ? std::isnan(got[0])
                    : got[0] == row.expected && std::signbit(got[0]) == std::signbit(row.expected);
    if (!same)
      wrong.report("%s %s(%g, %g) = %g, expected %g", type, kNames[row.function],
                   static_cast<double>(row.x), static_cast<double>(row.y),
                   static_cast<double>(got[0]), static_cast<double>(row.expected));
  }
  return wrong.count();
}

int main() {
  sample::program_name = "math_functions";
  std::mt19937 random(2718);
  int mismatches = checkRanges<float>("float", random);
  mismatches += checkRanges<double>("double", random);
  mismatches += checkSpecials<float>("float");
  mismatches += checkSpecials<double>("double");
  return sample::verdict(mismatches);
}
