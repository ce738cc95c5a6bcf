#include "linear/linear_predict.hpp"

#include <cblas.h>

namespace quorbin {

std::vector<double> linear_predict(const double* X, unsigned long n, unsigned long m,
                                   const std::vector<double>& weights, double bias) {
    std::vector<double> y(n, bias);
    cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m), 1.0, X,
                static_cast<int>(n), weights.data(), 1, 1.0, y.data(), 1);
    return y;
}

}  // namespace quorbin
