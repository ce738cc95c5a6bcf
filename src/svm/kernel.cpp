#include "svm/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/blas.hpp"
#include "core/interrupt.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "svm/kernel_math.hpp"

namespace quorbin {

namespace {

// Entries per parallel block of a kernel row: below this a row is computed
// on the calling thread (a task costs more than the work).
constexpr std::size_t kRowBlock = 4096;

// dots[l - begin] = <x_i, x_l> for l in [begin, end), x_i given as xi.
inline void dots_block(MatrixView X, const double* xi, std::size_t begin, std::size_t end,
                       double* dots) {
    const std::size_t len = end - begin;
    std::fill(dots, dots + len, 0.0);
    for (std::size_t f = 0; f < X.m; ++f) {
        const double v = xi[f];
        if (v == 0.0) continue;
        const double* col = X.column(f) + begin;
        for (std::size_t l = 0; l < len; ++l) dots[l] += col[l] * v;
    }
}

}  // namespace

KernelKind parse_kernel(const std::string& name) {
    if (name == "linear") return KernelKind::Linear;
    if (name == "poly") return KernelKind::Poly;
    if (name == "rbf") return KernelKind::Rbf;
    if (name == "sigmoid") return KernelKind::Sigmoid;
    throw std::invalid_argument("Unsupported kernel type");
}

void kernel_from_dots(const KernelParams& p, double* dots, const double* norms, double norm0,
                      std::size_t len) {
    switch (p.kind) {
        case KernelKind::Linear:
            return;
        case KernelKind::Rbf:
            gaussian_from_dots(dots, norms, norm0, p.gamma, dots, len);
            // Rounding can make a squared distance slightly negative; the
            // kernel never exceeds 1.
            for (std::size_t l = 0; l < len; ++l) dots[l] = std::min(dots[l], 1.0);
            return;
        case KernelKind::Poly:
            for (std::size_t l = 0; l < len; ++l)
                dots[l] = int_pow(p.gamma * dots[l] + p.coef0, p.degree);
            return;
        case KernelKind::Sigmoid:
            for (std::size_t l = 0; l < len; ++l) dots[l] = std::tanh(p.gamma * dots[l] + p.coef0);
            return;
    }
}

std::vector<double> squared_norms(MatrixView X) {
    std::vector<double> norms(X.n, 0.0);
    parallel_ranges(X.n, kRowBlock, [&](std::size_t b, std::size_t e) {
        for (std::size_t f = 0; f < X.m; ++f) {
            const double* col = X.column(f);
            for (std::size_t l = b; l < e; ++l) norms[l] += col[l] * col[l];
        }
    });
    return norms;
}

void check_kernel_range(const KernelParams& p, MatrixView X) {
    double r2 = 0.0;
    for (double v : squared_norms(X)) r2 = std::max(r2, v);
    bool finite = std::isfinite(r2);
    if (finite && p.kind == KernelKind::Poly)
        finite = std::isfinite(int_pow(std::fabs(p.gamma) * r2 + std::fabs(p.coef0), p.degree));
    if (!finite)
        throw std::invalid_argument(
            "the kernel would produce non-finite values (reduce degree, gamma, coef0 or the "
            "feature scale)");
}

KernelEvaluator::KernelEvaluator(MatrixView X, const KernelParams& params)
    : X_(X), p_(params), norms_(squared_norms(X)), diag_(X.n) {
    for (std::size_t i = 0; i < X.n; ++i) {
        double v = norms_[i];
        kernel_from_dots(p_, &v, &norms_[i], norms_[i], 1);
        diag_[i] = p_.kind == KernelKind::Rbf ? 1.0 : v;
    }
}

void KernelEvaluator::row(std::size_t i, double* out) const {
    const std::size_t n = X_.n;
    double xi[512];
    std::vector<double> xi_heap;
    double* x = xi;
    if (X_.m > 512) {
        xi_heap.resize(X_.m);
        x = xi_heap.data();
    }
    for (std::size_t f = 0; f < X_.m; ++f) x[f] = X_(i, f);
    auto block = [&](std::size_t b, std::size_t e) {
        dots_block(X_, x, b, e, out + b);
        kernel_from_dots(p_, out + b, norms_.data() + b, norms_[i], e - b);
    };
    if (n < 2 * kRowBlock) {
        block(0, n);
    } else {
        parallel_blocks(n, kRowBlock, block);
    }
    if (p_.kind == KernelKind::Rbf) out[i] = 1.0;
}

void kernel_decision(const KernelParams& p, MatrixView Q, MatrixView SV, const double* coef,
                     std::size_t P, const double* intercept, double* out) {
    const std::size_t n = Q.n, nsv = SV.n, m = Q.m;
    for (std::size_t q = 0; q < n; ++q)
        for (std::size_t k = 0; k < P; ++k) out[q * P + k] = intercept[k];
    if (n == 0 || nsv == 0) return;
    if (SV.m != m) throw std::invalid_argument("kernel_decision: feature counts differ");
    check_int32_sizes(std::max(n, nsv), m, 0);
    const std::vector<double> sv_norms = squared_norms(SV);
    const std::vector<double> q_norms =
        p.kind == KernelKind::Rbf ? squared_norms(Q) : std::vector<double>();
    // Tiles of kQ queries x kS support vectors (256 KiB of kernel values, so
    // a tile stays in cache from its product to its use); one task per query
    // block, each writing only its own rows of out.
    constexpr std::size_t kQ = 64, kS = 512;
    // The queries are taken a chunk at a time, the calling thread checking
    // for an interrupt between chunks: a chunk holds about kChunkWork
    // multiply-adds of kernel products (at least 64 query blocks), so a
    // prediction on a huge input can be stopped within a fraction of a
    // second. Blocks start at the same query indices as without chunks, so
    // the values are the same.
    constexpr double kChunkWork = 1 << 28;
    const double per_query =
        static_cast<double>(nsv) * static_cast<double>(std::max<std::size_t>(m, 1));
    const double fit_queries = kChunkWork / per_query;
    std::size_t chunk =
        fit_queries >= static_cast<double>(n) ? n : static_cast<std::size_t>(fit_queries);
    chunk = std::max<std::size_t>(chunk, 64 * kQ);
    chunk = (chunk + kQ - 1) / kQ * kQ;
    ThrottledPoll check_interrupt;
    for (std::size_t c0 = 0; c0 < n; c0 += chunk) {
        if (c0 > 0) check_interrupt();
        const std::size_t c1 = std::min(n, c0 + chunk);
        parallel_blocks(c1 - c0, kQ, [&](std::size_t r0, std::size_t r1) {
            const std::size_t q0 = c0 + r0, q1 = c0 + r1;
            const std::size_t b = q1 - q0;
            std::vector<double> G(kQ * kS);
            for (std::size_t s0 = 0; s0 < nsv; s0 += kS) {
                const std::size_t t = std::min(kS, nsv - s0);
                // G (b x t, column-major) = Q_b SV_t^T.
                if (m > 0)
                    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<int>(b),
                                static_cast<int>(t), static_cast<int>(m), 1.0, Q.data + q0,
                                static_cast<int>(n), SV.data + s0, static_cast<int>(nsv), 0.0,
                                G.data(), static_cast<int>(b));
                else
                    std::fill(G.begin(), G.begin() + b * t, 0.0);
                for (std::size_t s = 0; s < t; ++s) {
                    double* col = G.data() + s * b;
                    if (p.kind == KernelKind::Rbf) {
                        gaussian_from_dots(col, q_norms.data() + q0, sv_norms[s0 + s], p.gamma, col,
                                           b);
                        for (std::size_t q = 0; q < b; ++q) col[q] = std::min(col[q], 1.0);
                    } else {
                        kernel_from_dots(p, col, nullptr, 0.0, b);
                    }
                }
                // out_b (b x P, row-major) += G (b x t) coef_t (t x P).
                if (P == 1) {
                    const double* c = coef + s0;
                    for (std::size_t s = 0; s < t; ++s) {
                        const double* col = G.data() + s * b;
                        const double w = c[s];
                        for (std::size_t q = 0; q < b; ++q) out[q0 + q] += w * col[q];
                    }
                } else {
                    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(b),
                                static_cast<int>(P), static_cast<int>(t), 1.0, G.data(),
                                static_cast<int>(b), coef + s0 * P, static_cast<int>(P), 1.0,
                                out + q0 * P, static_cast<int>(P));
                }
            }
        });
    }
}

}  // namespace quorbin
