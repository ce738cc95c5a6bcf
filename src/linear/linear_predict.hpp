#pragma once
// The affine map X w + b over a feature-major sample matrix: the one
// prediction step of every linear model (least squares, the penalized
// models, the logistic decision values).
#include <vector>

#include "core/matrix_view.hpp"

namespace quorbin {

// X w + b for the n x m matrix X (leading dimension n); w holds X.m weights.
// Equal, up to rounding, to [X | 1] (w, b) without building the augmented
// matrix. Sizes must already have been checked for the 32-bit range.
std::vector<double> linear_predict(const MatrixView& X, const double* w, double b);

inline std::vector<double> linear_predict(const MatrixView& X, const std::vector<double>& w,
                                          double b) {
    return linear_predict(X, w.data(), b);
}

inline std::vector<double> linear_predict(const double* X, unsigned long n, unsigned long m,
                                          const std::vector<double>& w, double b) {
    return linear_predict(MatrixView(X, n, m), w.data(), b);
}

}  // namespace quorbin
