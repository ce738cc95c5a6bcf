#include "linear/normal_equations.hpp"

#include <cblas.h>

namespace quorbin {

void bias_augmented_normal_equations(const MatrixView& Xv, const double* y, std::vector<double>& G,
                                     std::vector<double>& r) {
    const double* X = Xv.data;
    const int n = static_cast<int>(Xv.n);
    const int m = static_cast<int>(Xv.m);
    const int p = m + 1;
    G.assign(static_cast<std::size_t>(p) * p, 0.0);
    r.assign(static_cast<std::size_t>(p), 0.0);
    // X^T X into the leading m x m block (lower triangle).
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, m, n, 1.0, X, n, 0.0, G.data(), p);
    // Row m of G: 1^T X (the column sums), then 1^T 1 = n. r = [X^T y; 1^T y].
    // Both products share one pass over X by stacking the ones and y.
    std::vector<double> ones_and_y(static_cast<std::size_t>(n) * 2, 1.0);
    for (int i = 0; i < n; ++i) ones_and_y[static_cast<std::size_t>(n) + i] = y[i];
    std::vector<double> sums(static_cast<std::size_t>(m) * 2, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, 2, n, 1.0, X, n, ones_and_y.data(), n,
                0.0, sums.data(), m);
    double y_sum = 0.0;
    for (int i = 0; i < n; ++i) y_sum += y[i];
    for (int j = 0; j < m; ++j) {
        G[static_cast<std::size_t>(j) * p + m] = sums[j];  // lower triangle: row m, column j
        r[j] = sums[static_cast<std::size_t>(m) + j];
    }
    G[static_cast<std::size_t>(m) * p + m] = static_cast<double>(n);
    r[m] = y_sum;
}

}  // namespace quorbin
