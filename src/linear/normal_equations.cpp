#include "linear/normal_equations.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <cblas.h>

#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace quorbin {

namespace {

using std::size_t;

// Up to this many features the whole Gram is built in one fused pass over
// row blocks; wider matrices spend their time in the rank-k update itself,
// which one multithreaded call does best.
constexpr size_t kFusedMaxFeatures = 160;

// Rows per block of the fused pass: the block's m columns (about 512 KB)
// stay in the core's L2 cache from the check to the rank-k update.
size_t block_rows(size_t m) {
    return std::max<size_t>(256, (size_t(1) << 16) / std::max<size_t>(m, 1));
}

// Column sums in the same fixed lane order as ordered_sum
// (core/matrix_utils.hpp), so that they do not depend on where X lies in
// memory.
constexpr size_t kLanes = 8;

double combine(const double* lane) {
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
           ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

struct ColumnSums {
    double sum = 0.0, dot = 0.0;
    bool finite = true;
};

// The sum of x, x^T y and whether every x is finite, in one read of x.
ColumnSums column_sums(const double* x, const double* y, size_t k) {
    double s[kLanes] = {}, t[kLanes] = {};
    unsigned bad = 0;
    size_t i = 0;
    for (; i + kLanes <= k; i += kLanes) {
        for (size_t l = 0; l < kLanes; ++l) {
            const double v = x[i + l];
            s[l] += v;
            t[l] += v * y[i + l];
            bad |= !(std::fabs(v) <= DBL_MAX);
        }
    }
    for (size_t l = 0; i < k; ++i, ++l) {
        const double v = x[i];
        s[l] += v;
        t[l] += v * y[i];
        bad |= !(std::fabs(v) <= DBL_MAX);
    }
    ColumnSums c;
    c.sum = combine(s);
    c.dot = combine(t);
    c.finite = bad == 0;
    return c;
}

// One task's share of the fused pass: the lower triangle of its rows'
// X^T X (m x m, leading dimension m), their column sums and X^T y, the sum
// of y, and whether every value of X it read was finite.
struct Partial {
    std::vector<double> gram;
    std::vector<double> sums;  // [column sums (m) | X^T y (m)]
    double y_sum = 0.0;
    bool finite = true;
};

// The pass is cut into at most kChunks fixed pieces whose partial results
// are added in order, so the result does not depend on thread scheduling.
constexpr size_t kChunks = 16;

Partial fused_pass(const MatrixView& Xv, const double* y) {
    const double* X = Xv.data;
    const size_t n = Xv.n, m = Xv.m;
    const int mi = static_cast<int>(m);
    const size_t block = block_rows(m);
    const size_t blocks = (n + block - 1) / block;
    const size_t chunk = block * ((blocks + kChunks - 1) / kChunks);
    std::vector<Partial> parts((n + chunk - 1) / chunk);
    parallel_blocks(n, chunk, [&](size_t begin, size_t end) {
        Partial& part = parts[begin / chunk];
        part.gram.assign(m * m, 0.0);
        part.sums.assign(2 * m, 0.0);
        for (size_t r0 = begin; r0 < end; r0 += block) {
            const size_t k = std::min(block, end - r0);
            const double* yb = y + r0;
            part.y_sum += ordered_sum(yb, k);
            // Sums, X^T y and the finiteness test read the block once; the
            // rank-k update below then finds it in cache.
            bool bad = false;
            for (size_t j = 0; j < m; ++j) {
                const ColumnSums c = column_sums(X + j * n + r0, yb, k);
                part.sums[j] += c.sum;
                part.sums[m + j] += c.dot;
                bad = bad || !c.finite;
            }
            if (bad) {
                part.finite = false;
                return;
            }
            cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, mi, static_cast<int>(k), 1.0, X + r0,
                        static_cast<int>(n), 1.0, part.gram.data(), mi);
        }
    });
    Partial total = std::move(parts[0]);
    for (size_t c = 1; c < parts.size(); ++c) {
        const Partial& b = parts[c];
        total.finite = total.finite && b.finite;
        for (size_t i = 0; i < total.gram.size(); ++i) total.gram[i] += b.gram[i];
        for (size_t i = 0; i < total.sums.size(); ++i) total.sums[i] += b.sums[i];
        total.y_sum += b.y_sum;
    }
    return total;
}

}  // namespace

void bias_augmented_normal_equations(const MatrixView& Xv, const double* y, std::vector<double>& G,
                                     std::vector<double>& r) {
    const double* X = Xv.data;
    const size_t n = Xv.n, m = Xv.m;
    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    const int p = mi + 1;
    const size_t P = static_cast<size_t>(p);
    std::vector<double> G_new(P * P, 0.0), r_new(P, 0.0);

    if (m <= kFusedMaxFeatures) {
        Partial part = fused_pass(Xv, y);
        if (!part.finite) check_finite(X, n * m);  // throws the usual message
        for (size_t j = 0; j < m; ++j) {
            std::copy(part.gram.begin() + static_cast<std::ptrdiff_t>(j * m + j),
                      part.gram.begin() + static_cast<std::ptrdiff_t>(j * m + m),
                      G_new.begin() + static_cast<std::ptrdiff_t>(j * P + j));
            G_new[j * P + m] = part.sums[j];  // lower triangle: row m, column j
            r_new[j] = part.sums[m + j];
        }
        r_new[m] = part.y_sum;
    } else {
        // Column sums, X^T y and the finiteness test in one pass over the
        // columns, before the rank-k update touches a non-finite value.
        std::vector<char> finite(m, 1);
        parallel_ranges(m, 1, [&](size_t first, size_t last) {
            for (size_t j = first; j != last; ++j) {
                const ColumnSums c = column_sums(X + j * n, y, n);
                G_new[j * P + m] = c.sum;  // lower triangle: row m, column j
                r_new[j] = c.dot;
                finite[j] = c.finite;
            }
        });
        if (std::find(finite.begin(), finite.end(), 0) != finite.end())
            check_finite(X, n * m);  // throws the usual message
        // X^T X into the leading m x m block (lower triangle).
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, mi, ni, 1.0, X, ni, 0.0, G_new.data(),
                    p);
        r_new[m] = ordered_sum(y, n);
    }
    G_new[m * P + m] = static_cast<double>(n);
    G = std::move(G_new);
    r = std::move(r_new);
}

}  // namespace quorbin
