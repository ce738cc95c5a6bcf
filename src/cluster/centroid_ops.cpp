#include "cluster/centroid_ops.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <cblas.h>

#include "core/random.hpp"

namespace quorbin {
namespace kmeans_ops {

namespace {

// Vectors of 8 doubles; the compiler maps them onto the widest registers the
// target has (one AVX-512 register, two AVX ones, or four SSE ones).
constexpr std::size_t kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
constexpr std::size_t kVectors = kBlock / kLanes;
static_assert(kBlock % kLanes == 0, "a sample block is a whole number of vectors");

// Squared distances of kBlock samples (x: feature f's values at x + f*ld) to
// kCentroidTile centroids (c: coordinate f at c + f*cld), accumulated in
// registers while the features run in order.
inline void distance_tile(const double* x, std::size_t ld, const double* c, std::size_t cld,
                          std::size_t m, Lanes (&acc)[kCentroidTile][kVectors]) {
    for (std::size_t jj = 0; jj < kCentroidTile; ++jj)
        for (std::size_t v = 0; v < kVectors; ++v) acc[jj][v] = Lanes{};
    for (std::size_t f = 0; f < m; ++f) {
        Lanes xv[kVectors];
        for (std::size_t v = 0; v < kVectors; ++v)
            std::memcpy(&xv[v], x + f * ld + v * kLanes, sizeof(Lanes));
        const double* cf = c + f * cld;
        for (std::size_t jj = 0; jj < kCentroidTile; ++jj) {
            const Lanes cv = Lanes{} + cf[jj];
            for (std::size_t v = 0; v < kVectors; ++v) {
                const Lanes diff = xv[v] - cv;
                acc[jj][v] += diff * diff;
            }
        }
    }
}

}  // namespace

CentroidPanel::CentroidPanel(const double* C, std::size_t k_arg, std::size_t m_arg)
    : k(k_arg), padded((k_arg + kCentroidTile - 1) / kCentroidTile * kCentroidTile), m(m_arg) {
    values.assign(padded * m, 0.0);
    for (std::size_t f = 0; f < m; ++f)
        std::copy(C + f * k, C + f * k + k,
                  values.begin() + static_cast<std::ptrdiff_t>(f * padded));
}

namespace {

// The block's samples with feature f at x + f*ld: X itself for a full
// block, else a zero-padded copy, so that every sample goes through the
// same kernel.
struct BlockView {
    BlockView(const double* X, std::size_t n, std::size_t m, std::size_t i0, std::size_t count)
        : x(X + i0), ld(n) {
        if (count < kBlock) {
            padded.assign(kBlock * m, 0.0);
            for (std::size_t f = 0; f < m; ++f)
                std::copy(X + f * n + i0, X + f * n + i0 + count,
                          padded.begin() + static_cast<std::ptrdiff_t>(f * kBlock));
            x = padded.data();
            ld = kBlock;
        }
    }
    const double* x;
    std::size_t ld;
    std::vector<double> padded;
};

}  // namespace

void block_sq_distances(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                        std::size_t count, double* out) {
    const std::size_t m = panel.m, k = panel.k;
    const BlockView block(X, n, m, i0, count);
    Lanes acc[kCentroidTile][kVectors];
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidTile) {
        distance_tile(block.x, block.ld, panel.values.data() + j0, panel.padded, m, acc);
        const std::size_t live = std::min(kCentroidTile, k - j0);
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t jj = 0; jj < live; ++jj)
                out[b * k + j0 + jj] = acc[jj][b / kLanes][b % kLanes];
    }
}

void block_nearest(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                   std::size_t count, int* label, double* best) {
    const std::size_t m = panel.m, k = panel.k;
    const BlockView block(X, n, m, i0, count);
    Lanes acc[kCentroidTile][kVectors];
    Lanes best_v[kVectors], label_v[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        best_v[v] = Lanes{} + kLargest;
        label_v[v] = Lanes{} - 1.0;
    }
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidTile) {
        distance_tile(block.x, block.ld, panel.values.data() + j0, panel.padded, m, acc);
        const std::size_t live = std::min(kCentroidTile, k - j0);
        for (std::size_t jj = 0; jj < live; ++jj) {
            const Lanes index = Lanes{} + static_cast<double>(j0 + jj);
            for (std::size_t v = 0; v < kVectors; ++v) {
                const auto nearer = acc[jj][v] < best_v[v];  // false for NaN
                best_v[v] = nearer ? acc[jj][v] : best_v[v];
                label_v[v] = nearer ? index : label_v[v];
            }
        }
    }
    for (std::size_t b = 0; b < count; ++b) {
        label[b] = static_cast<int>(label_v[b / kLanes][b % kLanes]);
        best[b] = best_v[b / kLanes][b % kLanes];
    }
}

std::vector<double> to_row_major(const double* A, std::size_t rows, std::size_t cols) {
    std::vector<double> out(rows * cols);
    if (rows == 0 || cols == 0) return out;
    constexpr std::size_t kRows = 64;
    parallel_blocks(rows, kRows, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t f = 0; f < cols; ++f)
            for (std::size_t r = r0; r < r1; ++r) out[r * cols + f] = A[f * rows + r];
    });
    return out;
}

void throw_no_label() {
    throw std::invalid_argument(
        "fit: a sample has no centroid at a finite squared distance (the coordinates are "
        "too large)");
}

std::size_t RepairDraw::operator()(std::size_t n) {
    Engine engine = make_engine(Seed(base_), next_stream_++);
    std::uniform_int_distribution<unsigned long> pick(0, static_cast<unsigned long>(n - 1));
    return static_cast<std::size_t>(pick(engine));
}

void finish_cluster_means(double* sums, const int* counts, std::size_t k, std::size_t m,
                          SumsLayout layout, const double* X, std::size_t n, RepairDraw& draw) {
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
            const std::size_t index = draw(n);
            for (std::size_t f = 0; f < m; ++f) cluster[f * stride] = X[f * n + index];
        }
    }
}

}  // namespace kmeans_ops
}  // namespace quorbin
