#include "linear/ridge_regression.hpp"

#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>

#include "core/matrix_utils.hpp"
#include "linear/linear_predict.hpp"
#include "linear/normal_equations.hpp"

namespace quorbin {

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias)
    : lambda(lambda), penalize_bias(penalize_bias) {
    // Written as 0 >= lambda so that a NaN penalty is accepted.
    if (0.0 >= lambda) throw std::invalid_argument("lambda must be > 0");
}

std::vector<double> RidgeRegression::augmentWithBias(const double* X, int n, int m) const {
    std::vector<double> Xa;
    augment_with_bias(X, static_cast<std::size_t>(n), static_cast<std::size_t>(m), Xa);
    return Xa;
}

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                          unsigned long n, unsigned long m) {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    if (X.size() != n * m || y.size() != n)
        throw std::invalid_argument("Input size does not match dimensions");
    check_int32_sizes(n, m);
    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    const int p = mi + 1;
    // The normal equations of [X | 1], formed without building the augmented
    // matrix: one pass over X instead of a copy and a pass.
    std::vector<double> G, r;
    bias_augmented_normal_equations(X.data(), y.data(), ni, mi, G, r);

    // The bias unknown is last; it is penalised only on request.
    const int penalised = penalize_bias ? p : mi;
    for (int i = 0; i < penalised; ++i) G[static_cast<std::size_t>(i) * (p + 1)] += lambda;

    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, G.data(), p) != 0)
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, G.data(), p, r.data(), p) != 0)
        throw std::runtime_error("Solving linear system failed in ridge regression");

    bias = r[static_cast<std::size_t>(mi)];
    r.resize(static_cast<std::size_t>(mi));
    weights = std::move(r);
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, unsigned long n,
                                              unsigned long m) {
    return predict_values(X.data(), n, m);
}

std::vector<double> RidgeRegression::predict_values(const double* X, unsigned long n,
                                                     unsigned long m) const {
    if (n == 0 || m == 0) throw std::invalid_argument("Invalid dimensions for X");
    if (m != weights.size())
        throw std::invalid_argument("Feature dimension does not match the trained model");
    check_int32_sizes(n, m);
    return linear_predict(X, n, m, weights, bias);
}

}  // namespace quorbin
