#include "cluster/kmeans_plusplus.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "sparse/sparse_ops.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace quorbin {

namespace {

// Samples per block of the distance pass; the partial potentials are kept
// per block and summed in block order.
constexpr std::size_t kRows = 256;
// Points per pass at most: the previous centroid and the candidates
// (2 + ln(2^31) is below 24).
constexpr std::size_t kMaxPoints = 32;
// Squared distances come from inner products: |x - c|^2 = |x|^2 + |c|^2 -
// 2 x.c, clamped at 0 (as scikit-learn's seeding computes them), so that a
// pass costs one multiply-add per sample, feature and point.

// Inner products of the `count` samples of a block starting at i0 with the
// points p0 .. p0+G-1 of P (coordinate f of point p at points[f*P + p]):
// out[p*kRows + b]. Every product is summed over the features in order.
template <std::size_t G>
void group_dots(MatrixView X, std::size_t i0, std::size_t count, const double* points,
                std::size_t P, std::size_t p0, double* out) {
    const std::size_t m = X.m;
    std::size_t b = 0;
#if defined(__AVX2__) && defined(__FMA__)
    // Eight samples (two registers) by G points held in registers across
    // the features.
    for (; b + 8 <= count; b += 8) {
        __m256d lo[G], hi[G];
        for (std::size_t g = 0; g < G; ++g) lo[g] = hi[g] = _mm256_setzero_pd();
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X.column(f) + i0 + b;
            const __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4);
            const double* c = points + f * P + p0;
            for (std::size_t g = 0; g < G; ++g) {
                const __m256d cg = _mm256_broadcast_sd(c + g);
                lo[g] = _mm256_fmadd_pd(x0, cg, lo[g]);
                hi[g] = _mm256_fmadd_pd(x1, cg, hi[g]);
            }
        }
        for (std::size_t g = 0; g < G; ++g) {
            _mm256_storeu_pd(out + (p0 + g) * kRows + b, lo[g]);
            _mm256_storeu_pd(out + (p0 + g) * kRows + b + 4, hi[g]);
        }
    }
#endif
    for (std::size_t g = 0; g < G; ++g) {
        double* d = out + (p0 + g) * kRows;
        std::fill(d + b, d + count, 0.0);
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X.column(f) + i0;
            const double c = points[f * P + p0 + g];
            for (std::size_t t = b; t < count; ++t) d[t] += x[t] * c;
        }
    }
}

// Squared distances of a block's samples to the P points: out[p*kRows + b],
// from the samples' squared norms xx (of the block) and the points' cc.
void block_distances(MatrixView X, std::size_t i0, std::size_t count, const double* points,
                     std::size_t P, const double* xx, const double* cc, double* out) {
    constexpr std::size_t kGroup = 6;
    std::size_t p0 = 0;
    for (; p0 + kGroup <= P; p0 += kGroup) group_dots<kGroup>(X, i0, count, points, P, p0, out);
    switch (P - p0) {
        case 1:
            group_dots<1>(X, i0, count, points, P, p0, out);
            break;
        case 2:
            group_dots<2>(X, i0, count, points, P, p0, out);
            break;
        case 3:
            group_dots<3>(X, i0, count, points, P, p0, out);
            break;
        case 4:
            group_dots<4>(X, i0, count, points, P, p0, out);
            break;
        case 5:
            group_dots<5>(X, i0, count, points, P, p0, out);
            break;
        default:
            break;
    }
    for (std::size_t p = 0; p < P; ++p) {
        double* d = out + p * kRows;
        const double c = cc[p];
        for (std::size_t b = 0; b < count; ++b) d[b] = std::max(xx[b] + c - 2.0 * d[b], 0.0);
    }
}

// The squared distance of sample i to a point (coordinate f at
// point[f*stride]) with squared norm cc, in the same form.
double distance_to(MatrixView X, std::size_t i, double xx, const double* point, std::size_t stride,
                   double cc) {
    double s = 0.0;
    for (std::size_t f = 0; f < X.m; ++f) s += X.column(f)[i] * point[f * stride];
    return std::max(xx + cc - 2.0 * s, 0.0);
}

// The dense samples as the seeding reads them.
struct DenseSamples {
    MatrixView X;
    std::size_t n() const { return X.n; }
    std::size_t m() const { return X.m; }
    // Coordinate f of sample i to out[f * stride], every feature.
    void row(std::size_t i, double* out, std::size_t stride) const {
        for (std::size_t f = 0; f < X.m; ++f) out[f * stride] = X(i, f);
    }
    std::vector<double> squared_norms() const {
        // Summed over the features in order.
        std::vector<double> xx(X.n, 0.0);
        parallel_blocks(X.n, kRows, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t f = 0; f < X.m; ++f) {
                const double* x = X.column(f);
                for (std::size_t i = i0; i < i1; ++i) xx[i] += x[i] * x[i];
            }
        });
        return xx;
    }
    void distances(std::size_t i0, std::size_t count, const double* points, std::size_t P,
                   const double* xx, const double* cc, double* out) const {
        block_distances(X, i0, count, points, P, xx, cc, out);
    }
    double distance(std::size_t i, double xx, const double* point, std::size_t stride,
                    double cc) const {
        return distance_to(X, i, xx, point, stride, cc);
    }
};

// The rows of a CSR X as the seeding reads them; the inner products of a
// block come from the sparse-times-dense product.
struct SparseSamples {
    const CompressedView& X;
    std::size_t n() const { return X.n; }
    std::size_t m() const { return X.m; }
    void row(std::size_t i, double* out, std::size_t stride) const {
        for (std::size_t f = 0; f < X.m; ++f) out[f * stride] = 0.0;
        for (std::size_t p = X.begin(i), e = X.end(i); p != e; ++p)
            out[static_cast<std::size_t>(X.minor[p]) * stride] = X.values[p];
    }
    std::vector<double> squared_norms() const { return sparse::row_norms_squared(X); }
    void distances(std::size_t i0, std::size_t count, const double* points, std::size_t P,
                   const double* xx, const double* cc, double* out) const {
        std::vector<double> dots(count * P);
        sparse::row_tile_times_dense(X, points, P, i0, count, dots.data());
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t b = 0; b < count; ++b)
                out[p * kRows + b] = std::max(xx[b] + cc[p] - 2.0 * dots[b * P + p], 0.0);
    }
    double distance(std::size_t i, double xx, const double* point, std::size_t stride,
                    double cc) const {
        double s = 0.0;
        for (std::size_t p = X.begin(i), e = X.end(i); p != e; ++p)
            s += X.values[p] * point[static_cast<std::size_t>(X.minor[p]) * stride];
        return std::max(xx + cc - 2.0 * s, 0.0);
    }
};

}  // namespace

std::size_t greedy_trials(std::size_t k) {
    return 2 + static_cast<std::size_t>(std::log(static_cast<double>(std::max<std::size_t>(k, 1))));
}

namespace {

template <class Samples>
std::vector<double> greedy(const Samples& X, const double* w, std::size_t k, double first_draw,
                           const double* uniforms) {
    const std::size_t n = X.n(), m = X.m();
    if (n == 0 || k == 0 || k > n)
        throw std::invalid_argument("k-means++: need 1 <= n_clusters <= n_samples");
    const std::size_t L = greedy_trials(k);
    if (L + 1 > kMaxPoints) throw std::invalid_argument("k-means++: too many clusters");
    std::vector<double> C(k * m, 0.0);
    auto take = [&](std::size_t c, std::size_t index) { X.row(index, C.data() + c, k); };
    const std::size_t blocks = (n + kRows - 1) / kRows;

    // The first centroid, drawn in proportion to the weights.
    std::size_t chosen = n - 1;
    {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += w ? w[i] : 1.0;
        const double target = first_draw * total;
        double running = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            running += w ? w[i] : 1.0;
            if (running > target) {
                chosen = i;
                break;
            }
        }
    }
    take(0, chosen);
    if (k == 1) return C;

    // D[i]: squared distance of sample i to its nearest centroid among those
    // chosen before the last one, which each pass applies first (`pending`;
    // none in the first pass, which sets D). block_sum[b]: the weighted sum
    // of D over block b once the pending centroid is applied.
    // Squared norms of the samples, summed over the features in order.
    const std::vector<double> xx = X.squared_norms();
    std::vector<double> D(n);
    std::vector<double> cc(L + 1);
    std::vector<double> block_sum(blocks), cand_partial(L * blocks), cand_pot(L);
    std::vector<double> point((L + 1) * m), targets(L);
    std::vector<std::size_t> picked(L);
    bool first_pass = true;
    double pot = 0.0;
    std::size_t pending = chosen;

    // One pass: lowers D by the pending centroid and, with candidates,
    // gives every candidate's per-block potential.
    auto pass = [&](std::size_t candidates) {
        const std::size_t P = candidates + 1;
        X.row(pending, point.data(), P);
        for (std::size_t l = 0; l < candidates; ++l) X.row(picked[l], point.data() + 1 + l, P);
        cc[0] = xx[pending];
        for (std::size_t l = 0; l < candidates; ++l) cc[1 + l] = xx[picked[l]];
        parallel_blocks(n, kRows, [&](std::size_t i0, std::size_t i1) {
            const std::size_t count = i1 - i0;
            alignas(32) double d[kMaxPoints * kRows];
            X.distances(i0, count, point.data(), P, xx.data() + i0, cc.data(), d);
            double* Dk = D.data() + i0;
            const double* wk = w ? w + i0 : nullptr;
            if (first_pass)
                std::copy(d, d + count, Dk);
            else
                for (std::size_t b = 0; b < count; ++b) Dk[b] = std::min(Dk[b], d[b]);
            for (std::size_t l = 0; l < candidates; ++l) {
                const double* dl = d + (l + 1) * kRows;
                double s = 0.0;
                if (wk)
                    for (std::size_t b = 0; b < count; ++b) s += wk[b] * std::min(Dk[b], dl[b]);
                else
                    for (std::size_t b = 0; b < count; ++b) s += std::min(Dk[b], dl[b]);
                cand_partial[l * blocks + i0 / kRows] = s;
            }
            if (candidates == 0) {
                double s = 0.0;
                if (wk)
                    for (std::size_t b = 0; b < count; ++b) s += wk[b] * Dk[b];
                else
                    for (std::size_t b = 0; b < count; ++b) s += Dk[b];
                block_sum[i0 / kRows] = s;
            }
        });
        first_pass = false;
    };

    // The potential of the first centroid.
    pass(0);
    for (double s : block_sum) pot += s;
    bool applied = true;  // D already holds the pending centroid's distances

    const double* last_point = point.data();  // the pending centroid, stride P
    std::size_t last_stride = 1;
    double last_cc = 0.0;
    for (std::size_t c = 1; c < k; ++c) {
        poll_interrupt();
        // Candidates: the target's block from the block sums, then the
        // samples of the block, their distances lowered by the pending
        // centroid where D does not hold it yet.
        for (std::size_t l = 0; l < L; ++l) {
            const double target = uniforms[(c - 1) * L + l] * pot;
            double before = 0.0;
            std::size_t b = 0;
            for (; b < blocks; ++b) {
                const double after = before + block_sum[b];
                if (target <= after) break;
                before = after;
            }
            picked[l] = n - 1;
            double running = before;
            for (std::size_t i = b * kRows; i < n; ++i) {
                double di = D[i];
                if (!applied)
                    di = std::min(di, X.distance(i, xx[i], last_point, last_stride, last_cc));
                running += w ? w[i] * di : di;
                if (target <= running) {
                    picked[l] = i;
                    break;
                }
            }
        }
        pass(L);
        applied = false;
        std::size_t best = 0;
        for (std::size_t l = 0; l < L; ++l) {
            double s = 0.0;
            for (std::size_t b = 0; b < blocks; ++b) s += cand_partial[l * blocks + b];
            cand_pot[l] = s;
            // The first of equal potentials; a NaN potential never wins.
            if (l > 0 && cand_pot[l] < cand_pot[best]) best = l;
        }
        take(c, picked[best]);
        std::copy(cand_partial.begin() + static_cast<std::ptrdiff_t>(best * blocks),
                  cand_partial.begin() + static_cast<std::ptrdiff_t>((best + 1) * blocks),
                  block_sum.begin());
        pot = cand_pot[best];
        pending = picked[best];
        // The chosen candidate's coordinates, for the lowering done while
        // picking the next step's candidates.
        last_point = point.data() + 1 + best;
        last_stride = L + 1;
        last_cc = cc[1 + best];
    }
    return C;
}

}  // namespace

std::vector<double> greedy_kmeans_plusplus(MatrixView X, const double* w, std::size_t k,
                                           double first_draw, const double* uniforms) {
    return greedy(DenseSamples{X}, w, k, first_draw, uniforms);
}

std::vector<double> greedy_kmeans_plusplus(const CompressedView& X, const double* w, std::size_t k,
                                           double first_draw, const double* uniforms) {
    if (!X.by_rows) throw std::invalid_argument("k-means++: sparse X must be in the CSR layout");
    return greedy(SparseSamples{X}, w, k, first_draw, uniforms);
}

}  // namespace quorbin
