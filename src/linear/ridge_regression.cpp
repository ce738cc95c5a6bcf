#include "linear/ridge_regression.hpp"

#include <stdexcept>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "linear/linear_predict.hpp"
#include "linear/normal_equations.hpp"

namespace quorbin {

RidgeRegression::RidgeRegression(double lambda_, bool penalize_bias_)
    : lambda(lambda_), penalize_bias(penalize_bias_) {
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
    check_input_sizes(X.size(), y.size(), n, m);
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void RidgeRegression::fit_view(MatrixView X, const double* y) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("Invalid dimensions for X");
    check_int32_sizes(X.n, X.m);
    check_finite(y, X.n);  // X is checked while its normal equations are formed
    const int mi = static_cast<int>(X.m);
    const int p = mi + 1;
    check_allocation(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), sizeof(double),
                     "RidgeRegression normal matrix");
    // The normal equations of [X | 1], formed without building the augmented
    // matrix: one pass over X instead of a copy and a pass.
    std::vector<double> G, r;
    bias_augmented_normal_equations(X, y, G, r);
    // Finite values whose products overflow leave infinities in G or r.
    if (!all_finite(G.data(), G.size()) || !all_finite(r.data(), r.size()))
        throw std::runtime_error(
            "Normal equations overflowed in ridge regression (values of X or y too large)");

    // The bias unknown is last; it is penalised only on request.
    const int penalised = penalize_bias ? p : mi;
    for (int i = 0; i < penalised; ++i) G[static_cast<std::size_t>(i) * (p + 1)] += lambda;

    // The p x p solve is far too small to share among threads.
    const SmallBlasScope small(small_solve_flops(p));
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, G.data(), p) != 0)
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, G.data(), p, r.data(), p) != 0)
        throw std::runtime_error("Solving linear system failed in ridge regression");

    if (!all_finite(r.data(), r.size()))
        throw std::runtime_error("Non-finite coefficients in ridge regression");
    // Nothing is assigned before this point.
    bias = r[static_cast<std::size_t>(mi)];
    r.resize(static_cast<std::size_t>(mi));
    weights = std::move(r);
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, unsigned long n,
                                             unsigned long m) {
    return predict_view(MatrixView(X.data(), n, m));
}

std::vector<double> RidgeRegression::predict_view(MatrixView X) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("Invalid dimensions for X");
    check_feature_count(X.m, weights.size());
    check_int32_sizes(X.n, X.m);
    return linear_predict(X, weights, bias);
}

}  // namespace quorbin
