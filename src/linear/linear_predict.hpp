#pragma once
#include <vector>

namespace quorbin {

// y = X w + b for a feature-major n x m matrix X (leading dimension n).
// Equal, up to rounding, to [X | 1] (w, b) but without building the
// augmented matrix. Sizes must already have been checked for 32-bit range.
std::vector<double> linear_predict(const double* X, unsigned long n, unsigned long m,
                                   const std::vector<double>& weights, double bias);

}  // namespace quorbin
