/*
 * Computes predictions with one dgemv that adds X w onto a vector prefilled with b.
 */
#include "linear/linear_predict.hpp"

#include "core/blas.hpp"

namespace quorbin {

std::vector<double> linear_predict(const MatrixView& X, const double* w, double b) {
    std::vector<double> y(X.n, b);
    // Zero rows would hand dgemv an invalid leading dimension of 0.
    if (X.n == 0 || X.m == 0) return y;
    const int n = static_cast<int>(X.n);
    cblas_dgemv(CblasColMajor, CblasNoTrans, n, static_cast<int>(X.m), 1.0, X.data, n, w, 1, 1.0,
                y.data(), 1);
    return y;
}

}  // namespace quorbin
