#include "cluster/centroid_ops.hpp"

#include <algorithm>
#include <random>

#include <cblas.h>

namespace quorbin {
namespace kmeans_ops {

namespace {

constexpr std::size_t kCentroidBlock = 4;

// Squared distances of B samples (from i0) to J centroids (from j0), kept in
// registers while the features run in order. BR and JR are the live counts
// (at most B and J): the tails use the same kernel, so every distance is
// evaluated by the same sequence of operations.
template <std::size_t B, std::size_t J>
inline void distance_tile(const double* X, std::size_t n, std::size_t m, const double* C,
                          std::size_t k, std::size_t i0, std::size_t j0, std::size_t BR,
                          std::size_t JR, double* out) {
    double acc[J][B] = {};
    if (BR == B && JR == J) {
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X + f * n + i0;
            const double* c = C + f * k + j0;
            for (std::size_t jj = 0; jj < J; ++jj) {
                const double cv = c[jj];
                for (std::size_t b = 0; b < B; ++b) {
                    const double diff = x[b] - cv;
                    acc[jj][b] += diff * diff;
                }
            }
        }
    } else {
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X + f * n + i0;
            const double* c = C + f * k + j0;
            for (std::size_t jj = 0; jj < JR; ++jj) {
                const double cv = c[jj];
                for (std::size_t b = 0; b < BR; ++b) {
                    const double diff = x[b] - cv;
                    acc[jj][b] += diff * diff;
                }
            }
        }
    }
    for (std::size_t b = 0; b < BR; ++b)
        for (std::size_t jj = 0; jj < JR; ++jj) out[b * k + j0 + jj] = acc[jj][b];
}

}  // namespace

void block_sq_distances(const double* X, std::size_t n, std::size_t m, const double* C,
                        std::size_t k, std::size_t i0, std::size_t count, double* out) {
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidBlock) {
        const std::size_t jr = std::min(kCentroidBlock, k - j0);
        distance_tile<kBlock, kCentroidBlock>(X, n, m, C, k, i0, j0, count, jr, out);
    }
}

std::vector<double> to_row_major(const double* A, std::size_t rows, std::size_t cols) {
    std::vector<double> out(rows * cols);
    if (rows == 0 || cols == 0) return out;
    constexpr std::size_t kRows = 64;
    const std::size_t blocks = (rows + kRows - 1) / kRows;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t blk = range.begin(); blk != range.end(); ++blk) {
                              const std::size_t r0 = blk * kRows;
                              const std::size_t r1 = std::min(rows, r0 + kRows);
                              for (std::size_t f = 0; f < cols; ++f)
                                  for (std::size_t r = r0; r < r1; ++r)
                                      out[r * cols + f] = A[f * rows + r];
                          }
                      });
    return out;
}

std::size_t random_sample(std::size_t n) {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<unsigned long> pick(0, static_cast<unsigned long>(n - 1));
    return static_cast<std::size_t>(pick(generator));
}

void finish_cluster_means(double* sums, const int* counts, std::size_t k, std::size_t m,
                          SumsLayout layout, const double* X, std::size_t n) {
    const bool feature_major = layout == SumsLayout::FeatureMajor;
    // Cluster j's m values lie `stride` apart.
    const std::size_t stride = feature_major ? k : 1;
    for (std::size_t j = 0; j < k; ++j) {
        double* cluster = sums + (feature_major ? j : j * m);
        if (counts[j] > 0) {
            if (m == 0) continue;
            const double w = 1.0 / static_cast<double>(counts[j]);
            cblas_dscal(static_cast<int>(m), w, cluster, static_cast<int>(stride));
        } else {
            const std::size_t index = random_sample(n);
            for (std::size_t f = 0; f < m; ++f) cluster[f * stride] = X[f * n + index];
        }
    }
}

}  // namespace kmeans_ops
}  // namespace quorbin
