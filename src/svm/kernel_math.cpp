#include "svm/kernel_math.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorbin {

// The range reduction below relies on the evaluation order as written
// (x - k ln2_hi - k ln2_lo, and the rounding constant), so reassociation is
// switched off for this file; the loops are element-wise and vectorise
// without it.
#pragma GCC push_options
#pragma GCC optimize("no-associative-math", "no-reciprocal-math")

namespace {

// exp(x) = 2^k e^r with k = round(x / ln 2) and |r| <= ln(2) / 2, e^r by
// its Taylor polynomial of degree 13 (truncation error below 1e-17).
// The range reduction shared by both exponentials: for the clamped xc,
// r = xc - k ln 2 with k = round(xc / ln 2); kr holds k in its low mantissa
// bits.
inline double exp_reduce(double xc, double& kr) {
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // upper bits of ln 2
    constexpr double ln2_lo = 1.90821492927058770002e-10;  // ln 2 - ln2_hi
    constexpr double round_shift = 6755399441055744.0;     // 1.5 * 2^52
    kr = xc * log2e + round_shift;
    const double k = kr - round_shift;
    return (xc - k * ln2_hi) - k * ln2_lo;
}

// p 2^k: 2^(k-1) from the exponent field (k is in [-1021, 1024] after the
// clamp), then one exact doubling, which overflows to infinity exactly when
// exp(x) does.
inline double exp_scale(double p, double kr) {
    std::int64_t bits;
    std::memcpy(&bits, &kr, sizeof bits);
    const std::int64_t e = ((bits - static_cast<std::int64_t>(0x4338000000000000LL)) + 1022) << 52;
    double scale;
    std::memcpy(&scale, &e, sizeof scale);
    return (p * scale) * 2.0;
}

inline double exp_kernel(double x) {
    const double xc = x < -708.0 ? -708.0 : (x > 710.0 ? 710.0 : x);
    double kr;
    const double r = exp_reduce(xc, kr);
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const double y = exp_scale(p, kr);
    return x < -708.0 ? 0.0 : (x != x ? x : y);
}

// exp(x) for x <= 0 to a relative error below 1e-8 (well inside float
// rounding): the same reduction, Taylor polynomial of degree 7 (truncation
// below 6e-9 for |r| <= ln(2) / 2).
inline double exp_kernel_short(double x) {
    const double xc = x < -708.0 ? -708.0 : (x > 0.0 ? 0.0 : x);
    double kr;
    const double r = exp_reduce(xc, kr);
    double p = 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return x < -708.0 ? 0.0 : exp_scale(p, kr);
}

}  // namespace

void gaussian_from_dots_to_float(const double* dots, const double* norms, double norm0,
                                 double scale, float* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const double v = exp_kernel_short((2.0 * dots[i] - norms[i] - norm0) * scale);
        out[i] = static_cast<float>(v < 1.0 ? v : 1.0);
    }
}

void gaussian_from_dots(const double* dots, const double* norms, double norm0, double scale,
                        double* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        out[i] = exp_kernel((2.0 * dots[i] - norms[i] - norm0) * scale);
}

void exp_in_place(double* values, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) values[i] = exp_kernel(values[i]);
}

#pragma GCC pop_options

}  // namespace quorbin
