#include "svm/kernel_source.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "core/parallel.hpp"
#include "svm/kernel_math.hpp"

namespace quorbin {

namespace {
// Entries per block of a row segment: the block's dot products stay in the
// first-level cache while the feature columns stream past.
constexpr std::size_t kBlock = 2048;
// Segments shorter than this are computed on the calling thread: below it a
// task costs more than it saves.
constexpr std::size_t kParallelLen = 16384;
}  // namespace

PermutedKernel::PermutedKernel(MatrixView X, const KernelParams& params)
    : n_(X.n), m_(X.m), p_(params), X_(X.data, X.data + X.n * X.m), Xf_(X.n * X.m) {
    for (std::size_t f = 0; f < m_; ++f) {
        const double* col = X.column(f);
        double mean = 0.0;
        if (p_.kind == KernelKind::Rbf && n_ > 0) {
            for (std::size_t l = 0; l < n_; ++l) mean += col[l];
            mean /= static_cast<double>(n_);
        }
        float* out = Xf_.data() + f * n_;
        for (std::size_t l = 0; l < n_; ++l) out[l] = static_cast<float>(col[l] - mean);
    }
    norms_.assign(n_, 0.0);
    for (std::size_t f = 0; f < m_; ++f) {
        const float* col = Xf_.data() + f * n_;
        for (std::size_t l = 0; l < n_; ++l) {
            const double v = col[l];
            norms_[l] += v * v;
        }
    }
    diag_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        double v = norms_[i];
        kernel_from_dots(p_, &v, &norms_[i], norms_[i], 1);
        diag_[i] = p_.kind == KernelKind::Rbf ? 1.0 : v;
    }
}

namespace {

using v8d = double __attribute__((vector_size(64)));
using v8f = float __attribute__((vector_size(32)));

inline v8d load8(const float* p) {
    v8f v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, v8d);
}

// dots[l] = sum_f X[f][l] xi[f] for l < len, X feature-major with leading
// dimension ld: 32 entries at a time held in registers across all
// features, so each value of X is read once and the sums are stored once.
void row_dots(const float* X, std::size_t ld, std::size_t m, const double* xi, std::size_t len,
              double* dots) {
    std::size_t l = 0;
    for (; l + 32 <= len; l += 32) {
        v8d a0 = {}, a1 = {}, a2 = {}, a3 = {};
        const float* col = X + l;
        for (std::size_t f = 0; f < m; ++f, col += ld) {
            const double c = xi[f];
            a0 += load8(col) * c;
            a1 += load8(col + 8) * c;
            a2 += load8(col + 16) * c;
            a3 += load8(col + 24) * c;
        }
        std::memcpy(dots + l, &a0, sizeof a0);
        std::memcpy(dots + l + 8, &a1, sizeof a1);
        std::memcpy(dots + l + 16, &a2, sizeof a2);
        std::memcpy(dots + l + 24, &a3, sizeof a3);
    }
    if (l < len) {
        std::fill(dots + l, dots + len, 0.0);
        const float* col = X;
        for (std::size_t f = 0; f < m; ++f, col += ld) {
            const double c = xi[f];
            for (std::size_t t = l; t < len; ++t) dots[t] += static_cast<double>(col[t]) * c;
        }
    }
}

}  // namespace

void PermutedKernel::fill(std::size_t i, std::size_t begin, std::size_t end, float* out) {
    if (end <= begin) return;
    double xi_small[64];
    std::vector<double> xi_heap;
    double* xi = xi_small;
    if (m_ > 64) {
        xi_heap.resize(m_);
        xi = xi_heap.data();
    }
    for (std::size_t f = 0; f < m_; ++f) xi[f] = Xf_[f * n_ + i];
    // b, e are offsets from begin; each block of at most kBlock entries is
    // formed in double precision on the stack and stored as float.
    auto block = [&](std::size_t b, std::size_t e) {
        double dots[kBlock];
        for (std::size_t b0 = b; b0 < e; b0 += kBlock) {
            const std::size_t len = std::min(kBlock, e - b0);
            row_dots(Xf_.data() + begin + b0, n_, m_, xi, len, dots);
            float* o = out + b0;
            if (p_.kind == KernelKind::Rbf) {
                gaussian_from_dots_to_float(dots, norms_.data() + begin + b0, norms_[i], p_.gamma,
                                            o, len);
            } else {
                kernel_from_dots(p_, dots, nullptr, 0.0, len);
                for (std::size_t l = 0; l < len; ++l) o[l] = static_cast<float>(dots[l]);
            }
        }
    };
    const std::size_t len = end - begin;
    if (len < kParallelLen)
        block(0, len);
    else
        parallel_blocks(len, kBlock, block);
    if (p_.kind == KernelKind::Rbf && i >= begin && i < end) out[i - begin] = 1.0f;
}

void PermutedKernel::swap(std::size_t p, std::size_t q) {
    for (std::size_t f = 0; f < m_; ++f) {
        std::swap(X_[f * n_ + p], X_[f * n_ + q]);
        std::swap(Xf_[f * n_ + p], Xf_[f * n_ + q]);
    }
    std::swap(norms_[p], norms_[q]);
    std::swap(diag_[p], diag_[q]);
}

void PermutedKernel::weighted_sums(const double* coef, std::size_t P, double* out) const {
    // The positions with a nonzero coefficient act as support vectors of a
    // decision function evaluated at every position.
    std::vector<std::size_t> used;
    for (std::size_t t = 0; t < n_; ++t)
        for (std::size_t k = 0; k < P; ++k)
            if (coef[t * P + k] != 0.0) {
                used.push_back(t);
                break;
            }
    const std::size_t ns = used.size();
    std::vector<double> sv(ns * m_), c(ns * P);
    for (std::size_t f = 0; f < m_; ++f)
        for (std::size_t s = 0; s < ns; ++s) sv[f * ns + s] = X_[f * n_ + used[s]];
    for (std::size_t s = 0; s < ns; ++s)
        for (std::size_t k = 0; k < P; ++k) c[s * P + k] = coef[used[s] * P + k];
    const std::vector<double> zero(P, 0.0);
    kernel_decision(p_, MatrixView(X_.data(), n_, m_), MatrixView(sv.data(), ns, m_), c.data(), P,
                    zero.data(), out);
}

PermutedTable::PermutedTable(const double* table, std::size_t n) : table_(table), n_(n), perm_(n) {
    std::iota(perm_.begin(), perm_.end(), std::size_t(0));
}

void PermutedTable::fill(std::size_t i, std::size_t begin, std::size_t end, float* out) {
    const double* row = table_ + perm_[i] * n_;
    for (std::size_t p = begin; p < end; ++p) out[p - begin] = static_cast<float>(row[perm_[p]]);
}

void PermutedTable::weighted_sums(const double* coef, std::size_t P, double* out) const {
    std::fill(out, out + n_ * P, 0.0);
    for (std::size_t t = 0; t < n_; ++t) {
        const double* c = coef + t * P;
        bool any = false;
        for (std::size_t k = 0; k < P; ++k) any = any || c[k] != 0.0;
        if (!any) continue;
        const double* row = table_ + perm_[t] * n_;
        for (std::size_t p = 0; p < n_; ++p) {
            const double v = row[perm_[p]];
            for (std::size_t k = 0; k < P; ++k) out[p * P + k] += v * c[k];
        }
    }
}

void PermutedTable::swap(std::size_t p, std::size_t q) {
    std::swap(perm_[p], perm_[q]);
}

}  // namespace quorbin
