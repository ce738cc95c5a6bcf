#include "linear/nonnegative_least_squares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/blas.hpp"
#include "core/interrupt.hpp"

namespace quorbin {

namespace {

using std::size_t;

// Solves (G + shift I)_PP z = q_P for the support P (k indices), into z (k
// values): Cholesky, and the minimum-norm least-squares solution when the
// block is not positive definite (collinear features on the support).
void solve_support(const std::vector<double>& G, const std::vector<double>& q, size_t m,
                   double shift, const std::vector<size_t>& P, std::vector<double>& z) {
    const size_t k = P.size();
    const int K = static_cast<int>(k);
    std::vector<double> A(k * k);
    for (size_t b = 0; b < k; ++b)
        for (size_t a = 0; a < k; ++a) A[b * k + a] = G[P[b] * m + P[a]] + (a == b ? shift : 0.0);
    z.resize(k);
    for (size_t a = 0; a < k; ++a) z[a] = q[P[a]];
    std::vector<double> F = A;
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', K, F.data(), K) == 0) {
        // A pivot at rounding level next to its diagonal entry means the
        // block is singular in all but rounding: its solution would be noise.
        const double limit = 1e3 * static_cast<double>(k) * std::numeric_limits<double>::epsilon();
        bool sound = true;
        for (size_t a = 0; a < k && sound; ++a) {
            const double pivot = F[a * k + a];
            sound = pivot * pivot > limit * A[a * k + a];
        }
        if (sound && LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', K, 1, F.data(), K, z.data(), K) == 0)
            return;
        for (size_t a = 0; a < k; ++a) z[a] = q[P[a]];
    }
    std::vector<double> sv(k);
    int rank = 0;
    const double rcond = static_cast<double>(k) * std::numeric_limits<double>::epsilon();
    if (LAPACKE_dgelsd(LAPACK_COL_MAJOR, K, K, 1, A.data(), K, z.data(), K, sv.data(), rcond,
                       &rank) != 0)
        throw std::runtime_error("non-negative least squares: the SVD solve failed to converge");
}

}  // namespace

NonnegativeSolution nonnegative_quadratic(const std::vector<double>& G,
                                          const std::vector<double>& q, size_t m, double shift,
                                          int max_outer) {
    NonnegativeSolution out;
    out.coef.assign(m, 0.0);
    std::vector<double>& w = out.coef;
    std::vector<char> in_support(m, 0), skipped(m, 0);
    std::vector<size_t> P;
    std::vector<double> grad(m), z;
    double q_max = 0.0, diag_max = 0.0;
    for (size_t j = 0; j < m; ++j) {
        q_max = std::max(q_max, std::fabs(q[j]));
        diag_max = std::max(diag_max, G[j * m + j] + shift);
    }
    const double eps = std::numeric_limits<double>::epsilon();
    while (true) {
        poll_interrupt();
        // The negative gradient q - (G + shift I) w, and the rounding level
        // of each entry (its terms' magnitudes times a multiple of epsilon).
        double level = q_max;
        for (size_t j = 0; j < m; ++j) {
            double g = q[j] - shift * w[j], mag = std::fabs(q[j]) + shift * w[j];
            for (size_t k : P) {
                const double t = G[k * m + j] * w[k];
                g -= t;
                mag += std::fabs(t);
            }
            grad[j] = g;
            level = std::max(level, mag);
        }
        const double tol = 10.0 * static_cast<double>(m + 1) * eps * level;
        // The feature outside the support with the steepest descent.
        size_t best = m;
        double best_grad = tol;
        for (size_t j = 0; j < m; ++j)
            if (!in_support[j] && !skipped[j] && grad[j] > best_grad &&
                G[j * m + j] + shift > 1e-14 * diag_max) {
                best = j;
                best_grad = grad[j];
            }
        if (best == m) {
            out.converged = true;
            return out;
        }
        if (out.n_iter >= max_outer) return out;
        ++out.n_iter;

        P.push_back(best);
        in_support[best] = 1;
        bool first = true;
        while (true) {
            solve_support(G, q, m, shift, P, z);
            const size_t k = P.size();
            if (first && !(z[k - 1] > 0.0)) {
                // The new feature's gradient was rounding noise: leave it out
                // until the support changes otherwise.
                P.pop_back();
                in_support[best] = 0;
                skipped[best] = 1;
                break;
            }
            first = false;
            bool feasible = true;
            for (size_t a = 0; a < k; ++a) feasible = feasible && z[a] > 0.0;
            if (feasible) {
                for (size_t a = 0; a < k; ++a) w[P[a]] = z[a];
                std::fill(skipped.begin(), skipped.end(), 0);
                break;
            }
            // Move from w towards z until the first coefficient reaches zero,
            // then drop every coefficient at zero from the support.
            double step = 1.0;
            size_t blocking = k;
            for (size_t a = 0; a < k; ++a) {
                if (z[a] > 0.0) continue;
                const double wa = w[P[a]], denom = wa - z[a];
                const double t = denom > 0.0 ? wa / denom : 0.0;
                if (t < step || blocking == k) {
                    step = std::min(step, t);
                    blocking = a;
                }
            }
            std::vector<size_t> kept;
            for (size_t a = 0; a < k; ++a) {
                const size_t j = P[a];
                w[j] += step * (z[a] - w[j]);
                if (a == blocking || !(w[j] > 0.0)) {
                    w[j] = 0.0;
                    in_support[j] = 0;
                } else {
                    kept.push_back(j);
                }
            }
            P.swap(kept);
            if (P.empty()) break;
        }
    }
}

}  // namespace quorbin
