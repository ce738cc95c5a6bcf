#include "linear/linear_regression.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/blas.hpp"
#include "core/blas_threads.hpp"
#include "core/matrix_utils.hpp"
#include "core/validation.hpp"
#include "linear/linear_predict.hpp"
#include "linear/normal_equations.hpp"
#include "linear/tall_qr.hpp"

namespace quorbin {

namespace {

[[noreturn]] void lapack_failure(const char* text, const char* routine, lapack_int code) {
    throw std::runtime_error(std::string(text) + " (" + routine + " returned " +
                             std::to_string(code) + ")");
}

}  // namespace

LinearRegression::LinearRegression(LinearDecompositionMode mode_) : mode(mode_) {}

std::vector<double>& LinearRegression::augmentWithBias(const double* X, int n, int m) {
    // Ten or more columns are copied in parallel; fewer are not worth a task.
    augment_with_bias(X, static_cast<std::size_t>(n), static_cast<std::size_t>(m), augmented, 10);
    return augmented;
}

void LinearRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                           unsigned long n, unsigned long m) {
    if (n == 0 || m == 0) throw std::invalid_argument("X の次元が不正です");
    if (X.size() != n * m || y.size() != n)
        throw std::invalid_argument("入力サイズが次元と一致しません");
    fit_view(MatrixView(X.data(), n, m), y.data());
}

void LinearRegression::fit_view(MatrixView X, const double* y) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("X の次元が不正です");
    check_int32_sizes(X.n, X.m);
    // LAPACK's SVD does not return on a matrix holding infinity, and the
    // other solvers would report NaN weights as a fit. The normal equations
    // and the tall QR check X on their one pass over it.
    check_finite(y, X.n);
    const int ni = static_cast<int>(X.n);
    const int mi = static_cast<int>(X.m);
    const int p = mi + 1;
    const std::size_t P = static_cast<std::size_t>(p);
    check_allocation(P * P, sizeof(double), "LinearRegression normal matrix");

    std::vector<double> theta;
    switch (mode) {
        case LinearDecompositionMode::LU:
            theta = solve_normal_equations(X, y);
            break;
        case LinearDecompositionMode::QR:
            // Narrow matrices are factored block by block in place; a wide
            // one's blocks would be as large as the matrix itself.
            if (X.n >= X.m + 2 && X.m <= 254) {
                theta = solve_triangle(tall_r_factor(X, y), p);
            } else {
                check_finite(X.data, X.size());
                augmentWithBias(X.data, ni, mi);
                theta = solve_qr(y, ni, p);
            }
            break;
        case LinearDecompositionMode::SVD:
            // A = Q R with Q orthogonal: A and R share their singular values
            // and right singular vectors, and U^T y = U_R^T (Q^T y).
            if (X.n >= X.m + 2 && X.m <= 254) {
                theta = solve_tall_svd(X, y);
            } else {
                check_finite(X.data, X.size());
                augmentWithBias(X.data, ni, mi);
                theta = solve_svd(y, ni, p);
            }
            break;
        default:
            throw std::runtime_error("未対応の分解モード");
    }
    if (!all_finite(theta.data(), theta.size()))
        throw std::runtime_error("係数が有限値になりませんでした (X または y の値が極端です)");
    // Assigned only now, so a failed fit keeps the previous model.
    bias = theta[static_cast<std::size_t>(mi)];
    theta.resize(static_cast<std::size_t>(mi));
    weights = std::move(theta);
}

std::vector<double> LinearRegression::solve_normal_equations(const MatrixView& X, const double* y) {
    // Xa^T Xa and Xa^T y straight from X; the augmented matrix is not needed.
    const int p = static_cast<int>(X.m) + 1;
    std::vector<double> G, r;
    bias_augmented_normal_equations(X, y, G, r);
    // Finite values whose products overflow leave infinities in G or r,
    // which the factorisation would turn into a meaningless model.
    if (!all_finite(G.data(), G.size()) || !all_finite(r.data(), r.size()))
        throw std::runtime_error(
            "正規方程式がオーバーフローしました (X または y の値が大きすぎます)");
    // The p x p solve is far too small to share among threads.
    const SmallBlasScope small(small_solve_flops(p));
    lapack_int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, G.data(), p);
    if (info != 0) lapack_failure("Cholesky 分解に失敗しました", "LAPACKE_dpotrf", info);
    info = LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, G.data(), p, r.data(), p);
    if (info != 0) lapack_failure("線形方程式の解法に失敗しました", "LAPACKE_dpotrs", info);
    return r;
}

std::vector<double> LinearRegression::tall_r_factor(const MatrixView& X, const double* y) {
    int code = 0;
    std::vector<double> R = tall_qr_r_factor(X, y, code);
    if (code != 0) lapack_failure("QR 分解に失敗しました", "LAPACKE_dgeqrt", code);
    return R;
}

std::vector<double> LinearRegression::solve_triangle(const std::vector<double>& R, int p) {
    // R of [X | 1 | y]: its leading p x p triangle is R of [X | 1] and the
    // first p values of its last column are Q^T y.
    const int q = p + 1;
    const SmallBlasScope small(small_solve_flops(p));
    std::vector<double> c(R.begin() + static_cast<std::ptrdiff_t>(p) * q,
                          R.begin() + static_cast<std::ptrdiff_t>(p) * q + p);
    const lapack_int info =
        LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', p, 1, R.data(), q, c.data(), p);
    if (info != 0) lapack_failure("上三角系の解法に失敗しました", "LAPACKE_dtrtrs", info);
    return c;
}

std::vector<double> LinearRegression::solve_tall_svd(const MatrixView& X, const double* y) {
    const int p = static_cast<int>(X.m) + 1;
    const int q = p + 1;
    const std::size_t P = static_cast<std::size_t>(p), Q = static_cast<std::size_t>(q);
    const std::vector<double> R = tall_r_factor(X, y);
    std::vector<double> T(P * P, 0.0);
    for (std::size_t j = 0; j < P; ++j)
        std::copy(R.begin() + static_cast<std::ptrdiff_t>(j * Q),
                  R.begin() + static_cast<std::ptrdiff_t>(j * Q + j + 1),
                  T.begin() + static_cast<std::ptrdiff_t>(j * P));
    const double* qty = R.data() + P * Q;
    // The SVD of a p x p triangle: about 22 p^3 flops.
    const SmallBlasScope small(22.0 * static_cast<double>(p) * p * p);
    std::vector<double> U(P * P, 0.0), s(P, 0.0), Vt(P * P, 0.0), superb(P, 0.0);
    const lapack_int info = LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', p, p, T.data(), p, s.data(),
                                           U.data(), p, Vt.data(), p, superb.data());
    if (info != 0) lapack_failure("SVD に失敗しました", "LAPACKE_dgesvd", info);
    std::vector<double> t(P, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, p, p, 1.0, U.data(), p, qty, 1, 0.0, t.data(), 1);
    for (std::size_t i = 0; i < P; ++i) {
        // The same absolute cut-off as on the full matrix: the singular
        // values are the same.
        t[i] = (s[i] > 1e-12) ? t[i] * (1.0 / s[i]) : 0.0;
    }
    std::vector<double> theta(P, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, p, p, 1.0, Vt.data(), p, t.data(), 1, 0.0, theta.data(),
                1);
    return theta;
}

// Least squares by Householder QR (A. S. Householder, "Unitary
// triangularization of a nonsymmetric matrix", J. ACM 5(4), 1958): [X | 1] =
// QR, then R w = Q^T y (G. H. Golub, "Numerical methods for solving linear
// least squares problems", Numerische Mathematik 7, 1965).
std::vector<double> LinearRegression::solve_qr(const double* y, int n, int p) {
    std::vector<double> A(augmented);
    std::vector<double> tau(static_cast<std::size_t>(p), 0.0);
    lapack_int info = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, p, A.data(), n, tau.data());
    if (info != 0) lapack_failure("QR 分解に失敗しました", "LAPACKE_dgeqrf", info);

    // Q^T y needs at least as many rows as reflectors. LAPACK would reject
    // k > m itself, but only after printing to stderr; report the same
    // illegal-argument code LAPACKE gives (k is its 6th argument) quietly.
    if (n < p) lapack_failure("Q^T * Y の計算に失敗しました", "LAPACKE_dormqr", -6);
    std::vector<double> c(y, y + n);
    info =
        LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', n, 1, p, A.data(), n, tau.data(), c.data(), n);
    if (info != 0) lapack_failure("Q^T * Y の計算に失敗しました", "LAPACKE_dormqr", info);

    // R is the upper triangle of A (leading p x p block, leading dimension n).
    info = LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', p, 1, A.data(), n, c.data(), n);
    if (info != 0) lapack_failure("上三角系の解法に失敗しました", "LAPACKE_dtrtrs", info);
    c.resize(static_cast<std::size_t>(p));
    return c;
}

// Least squares by the thin singular value decomposition (G. H. Golub and
// C. Reinsch, "Singular value decomposition and least squares solutions",
// Numerische Mathematik 14, 1970): w = V diag(1/s) U^T y.
std::vector<double> LinearRegression::solve_svd(const double* y, int n, int p) {
    const std::size_t np = static_cast<std::size_t>(n) * p;
    std::vector<double> U(np, 0.0), s(static_cast<std::size_t>(p), 0.0),
        Vt(static_cast<std::size_t>(p) * p, 0.0), superb(static_cast<std::size_t>(p), 0.0);
    std::vector<double> A(augmented);
    lapack_int info = LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', n, p, A.data(), n, s.data(),
                                     U.data(), n, Vt.data(), p, superb.data());
    if (info != 0) lapack_failure("SVD に失敗しました", "LAPACKE_dgesvd", info);

    // With fewer rows than unknowns only min(n, p) columns of U are written;
    // the rest stay zero, as do the matching singular values.
    std::vector<double> t(static_cast<std::size_t>(p), 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, U.data(), n, y, 1, 0.0, t.data(), 1);
    for (int i = 0; i < p; ++i) {
        // Absolute cut-off; a NaN singular value fails the test and gives 0.
        t[i] = (s[i] > 1e-12) ? t[i] * (1.0 / s[i]) : 0.0;
    }
    std::vector<double> theta(static_cast<std::size_t>(p), 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, p, p, 1.0, Vt.data(), p, t.data(), 1, 0.0, theta.data(),
                1);
    return theta;
}

std::vector<double> LinearRegression::predict(const std::vector<double>& X, unsigned long n,
                                              unsigned long m) {
    return predict_view(MatrixView(X.data(), n, m));
}

std::vector<double> LinearRegression::predict_view(MatrixView X) {
    if (X.n == 0 || X.m == 0) throw std::invalid_argument("X の次元が不正です");
    if (X.m != weights.size())
        throw std::invalid_argument("特徴量の次元が学習済みモデルと一致しません");
    check_int32_sizes(X.n, X.m);
    return linear_predict(X, weights, bias);
}

}  // namespace quorbin
