#pragma once
// The prediction passes of the linear models over a sample matrix read in
// place, in either memory order: the decision values X W^T + b of one or
// several outputs, block by block in parallel, each block checked for
// non-finite values while it is in cache.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/blas.hpp"
#include "core/matrix_utils.hpp"
#include "core/parallel.hpp"
#include "module/common/array_adapters.hpp"
#include "sparse/compressed_view.hpp"
#include "sparse/sparse_ops.hpp"

namespace quorbin {
namespace native {

// The sample matrix of a prediction: n x m, feature-major (Fortran order,
// leading dimension n) or sample-major (C order, leading dimension m), or,
// when `sparse` is set, that checked CSR matrix (data is then unused).
struct Samples {
    const double* data;
    std::size_t n, m;
    bool sample_major;
    const CompressedView* sparse = nullptr;
};

// X of a prediction, read in place in either memory order.
inline Samples read_samples(const adapters::InputArray& X) {
    if (X.ndim() != 2) throw std::invalid_argument("predict: X must be a 2-dimensional array");
    const int flags = X.flags();
    const bool feature_major = (flags & py::array::f_style) != 0;
    if (!feature_major && !(flags & py::array::c_style))
        throw std::invalid_argument("predict: X must be C- or Fortran-contiguous");
    return {X.data(), static_cast<std::size_t>(X.shape(0)), static_cast<std::size_t>(X.shape(1)),
            !feature_major};
}

// X w + b of every sample into out (n values), with whether every value was
// finite. A Fortran-ordered X goes to one matrix-vector product over all of
// it, which OpenBLAS spreads over its own threads and streams column by
// column; a C-ordered X is read row by row, row blocks in parallel. The
// values are checked in blocks (a pass over n values, not over X), and
// then(begin, end) runs on each block right after, while it is in cache.
template <class Then>
bool decision_values(const Samples& X, const double* w, double b, double* out, Then&& then) {
    const std::size_t n = X.n, m = X.m;
    constexpr std::size_t kRows = 8192;
    if (!X.sample_major && !X.sparse) {
        std::fill(out, out + n, b);
        if (m > 0)
            cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m), 1.0,
                        X.data, static_cast<int>(n), w, 1, 1.0, out, 1);
    }
    std::vector<unsigned char> bad((n + kRows - 1) / kRows, 0);
    parallel_blocks(n, kRows, [&](std::size_t begin, std::size_t end) {
        if (X.sparse) {
            // A sparse row's stored entries only.
            std::fill(out + begin, out + end, b);
            sparse::rows_times_dense(*X.sparse, begin, end, w, 1, m, out + begin, end - begin);
        } else if (X.sample_major) {
            // Each sample's row is contiguous: one ordered dot product per row.
            for (std::size_t i = begin; i < end; ++i)
                out[i] = b + ordered_dot(X.data + i * m, w, m);
        }
        bad[begin / kRows] = !block_all_finite(out + begin, end - begin);
        then(begin, end);
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// The decision values X W^T + b of K outputs (W: K x m, row-major, which
// BLAS reads as the m x K column-major W^T; b: K values), rows in blocks in parallel: body(begin,
// len, S) receives each block's values as a len x K column-major array. Returns whether all were
// finite.
template <class Body>
bool over_score_blocks(const double* W, const double* b, std::size_t K, const Samples& X,
                       Body&& body) {
    const std::size_t n = X.n, m = X.m;
    constexpr std::size_t kRows = 2048;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    std::vector<unsigned char> bad(blocks, 0);
    parallel_blocks(n, kRows, [&](std::size_t begin, std::size_t end) {
        const std::size_t len = end - begin;
        std::vector<double> S(len * K);  // len x K, column-major
        for (std::size_t k = 0; k < K; ++k)
            std::fill(S.begin() + static_cast<std::ptrdiff_t>(k * len),
                      S.begin() + static_cast<std::ptrdiff_t>((k + 1) * len), b[k]);
        if (X.sparse) {
            sparse::rows_times_dense(*X.sparse, begin, end, W, K, m, S.data(), len);
        } else if (X.sample_major) {
            // Each sample's row is contiguous: one dot product per row and output.
            for (std::size_t i = 0; i < len; ++i) {
                const double* row = X.data + (begin + i) * m;
                for (std::size_t k = 0; k < K; ++k)
                    S[k * len + i] += ordered_dot(row, W + k * m, m);
            }
        } else if (m > 0) {
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(len),
                        static_cast<int>(K), static_cast<int>(m), 1.0, X.data + begin,
                        static_cast<int>(n), W, static_cast<int>(m), 1.0, S.data(),
                        static_cast<int>(len));
        }
        bad[begin / kRows] = !block_all_finite(S.data(), S.size());
        body(begin, len, S.data());
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

}  // namespace native
}  // namespace quorbin
