#pragma once
// Element-wise kernel arithmetic over contiguous runs of values, written so
// that the compiler vectorises it.
#include <cstddef>

namespace quorbin {

// out[i] = exp(scale * (2 * dots[i] - norms[i] - norm0)) for i < len: the
// Gaussian kernel exp(-gamma |x - x'|^2) from dot products and squared
// norms. out may be dots. The exponential agrees with std::exp to within
// 2 units in the last place; arguments below -708 give 0.
void gaussian_from_dots(const double* dots, const double* norms, double norm0, double scale,
                        double* out, std::size_t len);

// The same kernel values, at most 1, rounded to float: the exponential is
// carried only as far as float precision needs (a shorter polynomial).
void gaussian_from_dots_to_float(const double* dots, const double* norms, double norm0,
                                 double scale, float* out, std::size_t len);

// values[i] = exp(values[i]) for i < len, with the same accuracy.
void exp_in_place(double* values, std::size_t len);

}  // namespace quorbin
