#include "svm/kernel_source.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/parallel.hpp"

namespace quorbin {

namespace {
// Entries per parallel block of a row segment; shorter segments are
// computed on the calling thread.
constexpr std::size_t kBlock = 2048;
}  // namespace

PermutedKernel::PermutedKernel(MatrixView X, const KernelParams& params)
    : n_(X.n),
      m_(X.m),
      p_(params),
      X_(X.data, X.data + X.n * X.m),
      norms_(squared_norms(X)),
      diag_(X.n) {
    for (std::size_t i = 0; i < n_; ++i) {
        double v = norms_[i];
        kernel_from_dots(p_, &v, &norms_[i], norms_[i], 1);
        diag_[i] = p_.kind == KernelKind::Rbf ? 1.0 : v;
    }
}

void PermutedKernel::fill(std::size_t i, std::size_t begin, std::size_t end, double* out) {
    if (end <= begin) return;
    std::vector<double> xi(m_);
    for (std::size_t f = 0; f < m_; ++f) xi[f] = X_[f * n_ + i];
    auto block = [&](std::size_t b, std::size_t e) {
        // b, e are offsets from begin.
        double* o = out + b;
        const std::size_t len = e - b;
        std::fill(o, o + len, 0.0);
        for (std::size_t f = 0; f < m_; ++f) {
            const double v = xi[f];
            if (v == 0.0) continue;
            const double* col = X_.data() + f * n_ + begin + b;
            for (std::size_t l = 0; l < len; ++l) o[l] += col[l] * v;
        }
        kernel_from_dots(p_, o, norms_.data() + begin + b, norms_[i], len);
    };
    const std::size_t len = end - begin;
    if (len < 2 * kBlock)
        block(0, len);
    else
        parallel_blocks(len, kBlock, block);
    if (p_.kind == KernelKind::Rbf && i >= begin && i < end) out[i - begin] = 1.0;
}

void PermutedKernel::swap(std::size_t p, std::size_t q) {
    for (std::size_t f = 0; f < m_; ++f) std::swap(X_[f * n_ + p], X_[f * n_ + q]);
    std::swap(norms_[p], norms_[q]);
    std::swap(diag_[p], diag_[q]);
}

PermutedTable::PermutedTable(const double* table, std::size_t n) : table_(table), n_(n), perm_(n) {
    std::iota(perm_.begin(), perm_.end(), std::size_t(0));
}

void PermutedTable::fill(std::size_t i, std::size_t begin, std::size_t end, double* out) {
    const double* row = table_ + perm_[i] * n_;
    for (std::size_t p = begin; p < end; ++p) out[p - begin] = row[perm_[p]];
}

void PermutedTable::swap(std::size_t p, std::size_t q) {
    std::swap(perm_[p], perm_[q]);
}

}  // namespace quorbin
