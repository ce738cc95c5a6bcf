#include "linear/normal_equations.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <tbb/enumerable_thread_specific.h>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "core/simd_lanes.hpp"
#include "core/validation.hpp"
#include "linear/gram_tiles.hpp"

namespace quorbin {

namespace {

using std::size_t;

// Up to this many features the whole Gram is built in one fused pass over
// row blocks; wider matrices spend their time in the rank-k update itself,
// which one multithreaded call does best.
constexpr size_t kFusedMaxFeatures = 160;

// Rows per block of the fused pass: a whole number of lane groups, and few
// enough that the block's q columns (about 64 KB) are read by every tile of
// the Gram from close to the core, beside the next block being fetched; but
// at least 128 (256 past 64 columns, where a block of 128 rows held the
// tiles' sums too briefly), so that a tile's arithmetic outweighs loading
// and storing its sums once per block.
size_t block_rows(size_t q) {
    const size_t rows = (size_t(1) << 13) / q;
    return std::max<size_t>(q <= 64 ? 128 : 256, rows - rows % 64);
}

// Column sums in the same fixed lane order as ordered_sum
// (core/matrix_utils.hpp), so that they do not depend on where X lies in
// memory.
constexpr size_t kLanes = kLaneCount;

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
    c.sum = sum_lanes(s);
    c.dot = sum_lanes(t);
    c.finite = bad == 0;
    return c;
}

// The pass is cut into at most kChunks fixed pieces whose partial results
// are added in order, so the result does not depend on thread scheduling.
constexpr size_t kChunks = 16;

// One chunk's share of the fused pass: the upper triangle of the Gram of
// B = [X | 1 | y] over its rows (q x q, q = m + 2, leading dimension q).
// Row (m) of that Gram holds the column sums and n, column (m + 1) X^T y and
// the sum of y; a NaN or infinity in column j of X shows as a non-finite
// B(j, j), since a sum of squares cannot cancel one.
//
// The kernel reads each column of a block once per tile of the Gram it
// enters (about q / 4 times). A column that does not start on a cache line
// would make every one of those reads touch two lines, which costs a third
// of the kernel's speed; such columns are copied once per block into
// aligned columns of the workspace instead. The products do not depend on
// the copy: each goes to the lane of its row.
struct Workspace {
    std::vector<double> storage, acc;
    std::vector<const double*> cols, next;
    double* columns = nullptr;  // q + 2 aligned columns of `block` values

    void prepare(size_t q, size_t block) {
        constexpr size_t line = 64 / sizeof(double);
        storage.assign((q + 2) * block + line, 0.0);
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        columns = storage.data() + (line - address / sizeof(double) % line) % line;
        std::fill(columns + q * block, columns + (q + 1) * block, 1.0);  // ones; zeros after
        cols.resize(gram_padded(q));
        next.resize(q);
    }
    double* column(size_t j, size_t block) { return columns + j * block; }
};

const double* aligned_column(const double* src, size_t k, double* spare) {
    if (reinterpret_cast<std::uintptr_t>(src) % 64 == 0) return src;
    // Whole lane groups by vector loads and aligned stores, the rest by
    // values: cheaper than a general copy for these short columns.
    const size_t whole = k - k % kLaneCount;
    for (size_t i = 0; i < whole; i += kLaneCount) store_lanes(spare + i, load_lanes(src + i));
    for (size_t i = whole; i < k; ++i) spare[i] = src[i];
    return spare;
}

// sqrt(w) x for the k rows of x and of root_w, into out.
const double* weighted_column(const double* src, const double* root_w, size_t k, double* out) {
    for (size_t i = 0; i < k; ++i) out[i] = root_w[i] * src[i];
    return out;
}

// With root_w (the square roots of n weights), every row of B is scaled by
// its root: the Gram is then B^T W B.
std::vector<double> fused_pass(const MatrixView& Xv, const double* y,
                               const double* root_w = nullptr) {
    const double* X = Xv.data;
    const size_t n = Xv.n, m = Xv.m, q = m + 2, padded = gram_padded(q);
    const size_t block = block_rows(q);
    const size_t blocks = (n + block - 1) / block;
    const size_t chunk = block * ((blocks + kChunks - 1) / kChunks);
    std::vector<std::vector<double>> parts((n + chunk - 1) / chunk);
    tbb::enumerable_thread_specific<Workspace> workspaces;
    parallel_blocks(n, chunk, [&](size_t begin, size_t end) {
        Workspace& w = workspaces.local();
        if (w.columns == nullptr) w.prepare(q, block);
        w.acc.assign(gram_accumulator_size(q), 0.0);
        for (size_t r0 = begin; r0 < end; r0 += block) {
            const size_t k = std::min(block, end - r0);
            if (root_w) {
                const double* rw = root_w + r0;
                for (size_t j = 0; j < m; ++j)
                    w.cols[j] = weighted_column(X + j * n + r0, rw, k, w.column(j, block));
                w.cols[m] = aligned_column(rw, k, w.column(m, block));
                w.cols[m + 1] = weighted_column(y + r0, rw, k, w.column(m + 1, block));
            } else {
                for (size_t j = 0; j < m; ++j)
                    w.cols[j] = aligned_column(X + j * n + r0, k, w.column(j, block));
                w.cols[m] = w.column(q, block);
                w.cols[m + 1] = aligned_column(y + r0, k, w.column(m + 1, block));
            }
            for (size_t j = q; j < padded; ++j) w.cols[j] = w.column(q + 1, block);
            // The chunk's next block, fetched while this one is worked on.
            const size_t r1 = r0 + k;
            const bool ahead = r1 + k <= end;
            if (ahead) {
                for (size_t j = 0; j < m; ++j) w.next[j] = X + j * n + r1;
                w.next[m] = root_w ? root_w + r1 : w.cols[m];
                w.next[m + 1] = y + r1;
            }
            gram_accumulate(w.cols.data(), q, k, w.acc.data(), ahead ? w.next.data() : nullptr);
        }
        std::vector<double>& part = parts[begin / chunk];
        part.assign(q * q, 0.0);
        gram_reduce(w.acc.data(), q, part.data(), q);
    });
    std::vector<double> total = std::move(parts[0]);
    for (size_t c = 1; c < parts.size(); ++c)
        for (size_t i = 0; i < total.size(); ++i) total[i] += parts[c][i];
    return total;
}

}  // namespace

bool weighted_fused_gram(const MatrixView& Xv, const double* y, const double* root_w,
                         std::vector<double>& B) {
    if (Xv.m > kFusedMaxFeatures) return false;
    B = fused_pass(Xv, y, root_w);
    return true;
}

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
        const size_t q = m + 2;
        const std::vector<double> B = fused_pass(Xv, y);
        for (size_t j = 0; j < m; ++j)
            if (!std::isfinite(B[j * q + j])) {
                // A NaN or infinity in X, or a finite value whose square
                // overflows: only the first is refused, as before.
                check_finite(X, n * m);
                break;
            }
        // The lower triangle of [X | 1]^T [X | 1] is the upper one of B's
        // leading block, read by rows.
        for (size_t j = 0; j <= m; ++j) {
            for (size_t i = j; i <= m; ++i) G_new[j * P + i] = B[i * q + j];
            r_new[j] = B[(m + 1) * q + j];
        }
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
