#include "linear/tall_qr.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <lapacke.h>
#include <tbb/enumerable_thread_specific.h>

#include "core/parallel.hpp"

namespace quorbin {

namespace {

using std::size_t;

// Least rows per block: a tile of about 512 KB, which stays in the core's L2
// cache while it is factored, and at least four times q rows, so that each
// round of stacking shrinks the matrix at least fourfold.
size_t block_rows(size_t q) {
    return std::max<size_t>(4 * q, (size_t(1) << 16) / q);
}

// Panel width of the blocked factorisation: narrow panels keep the
// column-by-column part small, and the rest goes through matrix products.
constexpr size_t kPanel = 8;

struct Scratch {
    std::vector<double> tile, t, work;
};

// Splits the rows x q matrix that fill(tile, first_row, k) writes (k x q,
// leading dimension k) into blocks of at least `block` rows (all of them
// when there are fewer), factors each block in parallel and returns their
// R factors stacked (blocks * q rows, column-major, leading dimension
// blocks * q; zeros below each triangle). A block that fill reports as
// non-finite is not factored and clears `finite`; a failed factorisation
// leaves its code in `info`.
template <class Fill>
std::vector<double> factor_blocks(size_t rows, size_t q, size_t block, Fill&& fill, bool& finite,
                                  int& info) {
    const size_t count = std::max<size_t>(1, rows / block);
    const size_t out_rows = count * q;
    std::vector<double> out(out_rows * q, 0.0);
    std::vector<int> codes(count, 0);
    std::vector<char> clean(count, 1);
    tbb::enumerable_thread_specific<Scratch> scratch;
    parallel_ranges(count, 1, [&](size_t first, size_t last) {
        Scratch& s = scratch.local();
        for (size_t b = first; b != last; ++b) {
            const size_t r0 = b * rows / count, r1 = (b + 1) * rows / count;
            const size_t k = r1 - r0;
            s.tile.resize(k * q);
            s.t.resize(kPanel * q);
            s.work.resize(kPanel * q);
            if (!fill(s.tile.data(), r0, k)) {
                clean[b] = 0;
                continue;
            }
            // Blocked Householder QR with the compact WY form (Schreiber
            // and Van Loan 1989) on narrow panels: k >= q holds here.
            const lapack_int code = LAPACKE_dgeqrt_work(
                LAPACK_COL_MAJOR, static_cast<lapack_int>(k), static_cast<lapack_int>(q),
                static_cast<lapack_int>(std::min(kPanel, q)), s.tile.data(),
                static_cast<lapack_int>(k), s.t.data(), static_cast<lapack_int>(kPanel),
                s.work.data());
            if (code != 0) {
                codes[b] = code;
                continue;
            }
            for (size_t j = 0; j < q; ++j)
                std::copy(s.tile.data() + j * k, s.tile.data() + j * k + j + 1,
                          out.data() + j * out_rows + b * q);
        }
    });
    for (size_t b = 0; b < count; ++b) {
        if (!clean[b]) finite = false;
        if (codes[b] != 0 && info == 0) info = codes[b];
    }
    return out;
}

}  // namespace

std::vector<double> tall_qr_r_factor(const MatrixView& X, const double* y, int& info) {
    const size_t n = X.n, m = X.m, q = m + 2;
    if (n < q) throw std::invalid_argument("tall_qr_r_factor needs at least m + 2 rows");
    const size_t block = block_rows(q);
    info = 0;
    bool finite = true;
    auto fill_design = [&](double* tile, size_t r0, size_t k) {
        unsigned bad = 0;
        for (size_t j = 0; j < m; ++j) {
            const double* src = X.data + j * n + r0;
            double* dst = tile + j * k;
            for (size_t i = 0; i < k; ++i) {
                const double v = src[i];
                dst[i] = v;
                bad |= !(std::fabs(v) <= DBL_MAX);
            }
        }
        std::fill(tile + m * k, tile + (m + 1) * k, 1.0);
        std::copy(y + r0, y + r0 + k, tile + (m + 1) * k);
        return bad == 0;
    };
    std::vector<double> S = factor_blocks(n, q, block, fill_design, finite, info);
    if (!finite) throw std::invalid_argument("Input contains NaN or infinity");
    // Stacked triangles are factored again, block by block, until one is left.
    size_t rows = S.size() / q;
    while (info == 0 && rows > q) {
        const std::vector<double> stacked = std::move(S);
        const size_t ld = rows;
        auto fill_stacked = [&](double* tile, size_t r0, size_t k) {
            for (size_t j = 0; j < q; ++j)
                std::copy(stacked.data() + j * ld + r0, stacked.data() + j * ld + r0 + k,
                          tile + j * k);
            return true;
        };
        S = factor_blocks(rows, q, block, fill_stacked, finite, info);
        rows = S.size() / q;
    }
    return S;
}

}  // namespace quorbin
