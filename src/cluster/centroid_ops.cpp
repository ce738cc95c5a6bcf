#include "cluster/centroid_ops.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "cluster/lanes.hpp"
#include "core/blas.hpp"

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif
#include "core/random.hpp"

namespace quorbin {
namespace kmeans_ops {

namespace {

constexpr std::size_t kVectors = kBlock / kLanes;
static_assert(kBlock % kLanes == 0, "a sample block is a whole number of vectors");
constexpr double kBelow = 1.0 - 0x1p-21;

// One pass over the features for the centroids [J0, J0 + NJ) and the vectors
// [V0, V0 + NV) of a tile of kBlock samples (x: feature f's values at
// x + f*ld; c: coordinate f at c + f*cld), its sums held in registers: the
// squared distances (Squares), accumulated from 0 while the features run in
// order, or the inner-product ranks |c|^2 - 2 x.c (c: -2 times the
// coordinates), started from the squared norms.
template <bool Squares, std::size_t Tile, std::size_t J0, std::size_t NJ, std::size_t V0,
          std::size_t NV>
inline void tile_pass(const double* x, std::size_t ld, const double* c, std::size_t cld,
                      const double* norms, std::size_t m, Lanes (&acc)[Tile][kVectors]) {
    Lanes sum[NJ][NV];
    for (std::size_t jj = 0; jj < NJ; ++jj)
        for (std::size_t v = 0; v < NV; ++v) sum[jj][v] = Squares ? Lanes{} : splat(norms[J0 + jj]);
    for (std::size_t f = 0; f < m; ++f) {
        Lanes xv[NV];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) xv[v] = load_lanes(x + f * ld + (V0 + v) * kLanes);
        const double* cf = c + f * cld + J0;
#pragma GCC unroll 8
        for (std::size_t jj = 0; jj < NJ; ++jj) {
            const Lanes cv = splat(cf[jj]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < NV; ++v) {
                if constexpr (Squares) {
                    const Lanes diff = xv[v] - cv;
                    sum[jj][v] += diff * diff;
                } else {
                    sum[jj][v] += xv[v] * cv;
                }
            }
        }
    }
    for (std::size_t jj = 0; jj < NJ; ++jj)
        for (std::size_t v = 0; v < NV; ++v) acc[J0 + jj][V0 + v] = sum[jj][v];
}

// Centroids per pass of the distance tile: the whole tile where its sums
// fit in registers, else a few at a time.
constexpr std::size_t kDistancePass =
    kCentroidTile * kVectors <= kLiveVectors ? kCentroidTile : kLiveVectors / kVectors;
static_assert(kCentroidTile % kDistancePass == 0, "the passes cover the tile");

template <std::size_t... P>
inline void distance_passes(const double* x, std::size_t ld, const double* c, std::size_t cld,
                            std::size_t m, Lanes (&acc)[kCentroidTile][kVectors],
                            std::index_sequence<P...>) {
    (tile_pass<true, kCentroidTile, P * kDistancePass, kDistancePass, 0, kVectors>(x, ld, c, cld,
                                                                                   nullptr, m, acc),
     ...);
}

// Squared distances of kBlock samples to kCentroidTile centroids, each the
// sum over the features in order of (x - c)^2.
inline void distance_tile(const double* x, std::size_t ld, const double* c, std::size_t cld,
                          std::size_t m, Lanes (&acc)[kCentroidTile][kVectors]) {
    distance_passes(x, ld, c, cld, m, acc,
                    std::make_index_sequence<kCentroidTile / kDistancePass>());
}

}  // namespace

CentroidPanel::CentroidPanel(const double* C, std::size_t k_arg, std::size_t m_arg)
    : k(k_arg),
      padded((k_arg + kCentroidTile - 1) / kCentroidTile * kCentroidTile),
      wide((k_arg + kProductTile - 1) / kProductTile * kProductTile),
      m(m_arg) {
    values.assign(padded * m, 0.0);
    scaled.assign(wide * m, 0.0);
    norms.assign(wide, kLargest);
    for (std::size_t f = 0; f < m; ++f) {
        std::copy(C + f * k, C + f * k + k,
                  values.begin() + static_cast<std::ptrdiff_t>(f * padded));
        for (std::size_t j = 0; j < k; ++j) scaled[f * wide + j] = -2.0 * C[f * k + j];
    }
    bool in_range = true;
    for (std::size_t j = 0; j < k; ++j) {
        double s = 0.0;
        for (std::size_t f = 0; f < m; ++f) s += C[f * k + j] * C[f * k + j];
        norms[j] = s;
        const double r = std::sqrt(s);
        in_range &= r <= kLargest;  // false for NaN and infinity
        if (r > reach) reach = r;
    }
    // Out of range, every margin is NaN and every block is scanned by the
    // sums of squares.
    if (!in_range) reach = std::numeric_limits<double>::quiet_NaN();
}

BlockView::BlockView(const double* X, std::size_t n, std::size_t m, std::size_t i0,
                     std::size_t count)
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

namespace {

// A pass of the inner-product tile as a call of its own: the registers of
// one pass are then allocated for it alone, not around sums that other
// passes hold.
template <std::size_t J0, std::size_t NJ, std::size_t V0, std::size_t NV>
[[gnu::noinline]] void product_pass(const double* x, std::size_t ld, const double* c,
                                    std::size_t cld, const double* norms, std::size_t m,
                                    Lanes (&acc)[kProductTile][kVectors]) {
    tile_pass<false, kProductTile, J0, NJ, V0, NV>(x, ld, c, cld, norms, m, acc);
}

template <std::size_t... P>
void product_pairs(const double* x, std::size_t ld, const double* c, std::size_t cld,
                   const double* norms, std::size_t m, Lanes (&acc)[kProductTile][kVectors],
                   std::index_sequence<P...>) {
    (product_pass<2 * P, 2, 0, 1>(x, ld, c, cld, norms, m, acc), ...);
    (product_pass<2 * P, 2, 1, 1>(x, ld, c, cld, norms, m, acc), ...);
}

// Inner-product ranks |c|^2 - 2 x.c of kBlock samples to kProductTile
// centroids (c: -2 times coordinate f at c + f*cld, norms: the squared
// norms). With 32 registers the whole tile is one pass. With 16 of 4 lanes,
// a pass keeps 12 sums: 6 centroids over each half of the block, then the
// last 2 over the whole block (fewer independent sums would leave the
// multiply-add units waiting on their latency); with 16 of 2 lanes, pairs
// of centroids over each half. The grouping does not matter to the ranks'
// rounding margin.
inline void product_tile(const double* x, std::size_t ld, const double* c, std::size_t cld,
                         const double* norms, std::size_t m, Lanes (&acc)[kProductTile][kVectors]) {
    static_assert(kProductTile == 8 && kVectors == 2, "the passes cover the tile");
    if constexpr (kRegisterLanes == 8) {
        tile_pass<false, kProductTile, 0, 8, 0, 2>(x, ld, c, cld, norms, m, acc);
    } else if constexpr (kRegisterLanes == 4) {
        product_pass<0, 6, 0, 1>(x, ld, c, cld, norms, m, acc);
        product_pass<0, 6, 1, 1>(x, ld, c, cld, norms, m, acc);
        product_pass<6, 2, 0, 2>(x, ld, c, cld, norms, m, acc);
    } else {
        product_pairs(x, ld, c, cld, norms, m, acc, std::make_index_sequence<kProductTile / 2>());
    }
}

// Sums of squares of a block's samples, one lane per sample.
inline void sample_squares(const BlockView& block, std::size_t m, Lanes (&xx)[kVectors]) {
    for (std::size_t v = 0; v < kVectors; ++v) xx[v] = Lanes{};
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t v = 0; v < kVectors; ++v) {
            const Lanes xv = load_lanes(block.x + f * block.ld + v * kLanes);
            xx[v] += xv * xv;
        }
}

// Best and second-best inner-product rank per sample of a block, over the
// centroids offered so far: the best one is the nearest centroid when the
// second lies beyond the rounding margin.
struct RankLeaders {
    Lanes best[kVectors], second[kVectors], label[kVectors];

    RankLeaders() {
        for (std::size_t v = 0; v < kVectors; ++v) {
            best[v] = splat(kLargest);
            second[v] = splat(kLargest);
            label[v] = splat(-1.0);
        }
    }

    void offer(const Lanes (&rank)[kVectors], std::size_t centroid) {
        const Lanes index = splat(static_cast<double>(centroid));
        for (std::size_t v = 0; v < kVectors; ++v) {
            const Lanes a = rank[v];
            const auto nearer = a < best[v];
            const Lanes other = select(nearer, best[v], a);
            second[v] = select(other < second[v], other, second[v]);
            best[v] = select(nearer, a, best[v]);
            label[v] = select(nearer, index, label[v]);
        }
    }

    // True when every one of the first `count` samples has a winner that no
    // rounding of the ranks can overturn.
    bool settled(const Lanes (&margin)[kVectors], std::size_t count) const {
        bool all = true;
        for (std::size_t v = 0; v < kVectors; ++v) {
            const LaneMask clear = (second[v] > best[v] + margin[v]) & (margin[v] <= kLargest);
            for (std::size_t e = 0; e < kLanes && v * kLanes + e < count; ++e)
                all &= lane(clear, e) && label[v][e] >= 0.0;
        }
        return all;
    }

    void write_labels(std::size_t count, int* out) const {
        for (std::size_t b = 0; b < count; ++b)
            out[b] = static_cast<int>(label[b / kLanes][b % kLanes]);
    }
};

// best[b] = the sum of squares of sample b of the block to centroid
// label_v[b] (a valid index), for b < count.
void label_distances(const BlockView& block, const CentroidPanel& panel,
                     const Lanes (&label_v)[kVectors], std::size_t count, double* best) {
    const std::size_t m = panel.m;
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    __m512i index[kVectors];
    __m512d acc[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        __m512d l;
        std::memcpy(&l, &label_v[v], sizeof(l));
        index[v] = _mm512_maskz_cvttpd_epi64(0xff, _mm512_max_pd(l, _mm512_setzero_pd()));
        acc[v] = _mm512_setzero_pd();
    }
    for (std::size_t f = 0; f < m; ++f) {
        const double* column = panel.values.data() + f * panel.padded;
        for (std::size_t v = 0; v < kVectors; ++v) {
            const __m512d c =
                _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, index[v], column, 8);
            const __m512d diff =
                _mm512_sub_pd(_mm512_loadu_pd(block.x + f * block.ld + v * kLanes), c);
            acc[v] = _mm512_fmadd_pd(diff, diff, acc[v]);
        }
    }
    double all[kBlock];
    for (std::size_t v = 0; v < kVectors; ++v) _mm512_storeu_pd(all + v * kLanes, acc[v]);
    std::copy(all, all + count, best);
#else
    // Feature by feature over the whole block (each sample's sum still runs
    // over the features in order), so that X is read along its columns.
    std::size_t index[kBlock];
    for (std::size_t b = 0; b < kBlock; ++b) {
        const double l = label_v[b / kLanes][b % kLanes];
        index[b] = l > 0.0 ? static_cast<std::size_t>(l) : 0;
    }
    double acc[kBlock] = {};
    for (std::size_t f = 0; f < m; ++f) {
        const double* xf = block.x + f * block.ld;
        const double* cf = panel.values.data() + f * panel.padded;
        for (std::size_t b = 0; b < kBlock; ++b) {
            const double diff = xf[b] - cf[index[b]];
            acc[b] += diff * diff;
        }
    }
    std::copy(acc, acc + count, best);
#endif
}

// The scan by sums of squares over every centroid (see block_nearest).
void block_nearest_exact(const BlockView& block, const CentroidPanel& panel, std::size_t count,
                         int* label, double* best) {
    const std::size_t m = panel.m, k = panel.k;
    Lanes acc[kCentroidTile][kVectors];
    Lanes best_v[kVectors], label_v[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        best_v[v] = splat(kLargest);
        label_v[v] = splat(-1.0);
    }
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidTile) {
        distance_tile(block.x, block.ld, panel.values.data() + j0, panel.padded, m, acc);
        const std::size_t live = std::min(kCentroidTile, k - j0);
        for (std::size_t jj = 0; jj < live; ++jj) {
            const Lanes index = splat(static_cast<double>(j0 + jj));
            for (std::size_t v = 0; v < kVectors; ++v) {
                const auto nearer = acc[jj][v] < best_v[v];  // false for NaN
                best_v[v] = select(nearer, acc[jj][v], best_v[v]);
                label_v[v] = select(nearer, index, label_v[v]);
            }
        }
    }
    for (std::size_t b = 0; b < count; ++b) {
        label[b] = static_cast<int>(label_v[b / kLanes][b % kLanes]);
        if (best) best[b] = best_v[b / kLanes][b % kLanes];
    }
}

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
                   std::size_t count, int* label, double* best, bool* close) {
    const std::size_t m = panel.m, k = panel.k;
    const BlockView block(X, n, m, i0, count);
    Lanes xx[kVectors];
    sample_squares(block, m, xx);
    Lanes acc[kProductTile][kVectors];
    RankLeaders leaders;
    for (std::size_t j0 = 0; j0 < k; j0 += kProductTile) {
        product_tile(block.x, block.ld, panel.scaled.data() + j0, panel.wide,
                     panel.norms.data() + j0, m, acc);
        const std::size_t live = std::min(kProductTile, k - j0);
        for (std::size_t jj = 0; jj < live; ++jj) leaders.offer(acc[jj], j0 + jj);
    }
    // The margins only after the scan: kept alive through it they would
    // take registers its tiles need.
    Lanes margin[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) margin[v] = product_margin(xx[v], panel.reach, m);
    const bool settled = leaders.settled(margin, count);
    if (close) *close = !settled;
    if (!settled) {
        block_nearest_exact(block, panel, count, label, best);
        return;
    }
    leaders.write_labels(count, label);
    if (best) label_distances(block, panel, leaders.label, count, best);
}

ClusterAccumulator::ClusterAccumulator(std::size_t n, std::size_t k, std::size_t m,
                                       const double* weights)
    : n_(n), k_(k), m_(m), weights_(weights) {
    // At most 64 chunks of at least 1024 samples, and a bounded total of
    // private sums.
    constexpr std::size_t kPartialBudget = std::size_t{1} << 21;  // doubles
    const std::size_t km = std::max<std::size_t>(k * m, 1);
    const std::size_t chunks = std::max<std::size_t>(
        1, std::min<std::size_t>({64, (n + 1023) / 1024, kPartialBudget / km}));
    chunk_ = std::max<std::size_t>(1, (n + chunks - 1) / chunks);
    chunk_ = (chunk_ + kWideBlock - 1) / kWideBlock * kWideBlock;
    used_ = (n + chunk_ - 1) / chunk_;
    part_.assign(used_ * k * m, 0.0);
    part_counts_.assign(used_ * k, 0);
    if (weights_) part_mass_.assign(used_ * k, 0.0);
}

void ClusterAccumulator::clear_chunk(std::size_t c) {
    const std::size_t km = k_ * m_;
    std::fill(part_.begin() + static_cast<std::ptrdiff_t>(c * km),
              part_.begin() + static_cast<std::ptrdiff_t>((c + 1) * km), 0.0);
    std::fill(part_counts_.begin() + static_cast<std::ptrdiff_t>(c * k_),
              part_counts_.begin() + static_cast<std::ptrdiff_t>((c + 1) * k_), 0);
    if (weights_)
        std::fill(part_mass_.begin() + static_cast<std::ptrdiff_t>(c * k_),
                  part_mass_.begin() + static_cast<std::ptrdiff_t>((c + 1) * k_), 0.0);
}

void ClusterAccumulator::add_block(std::size_t c, const double* X, const int* labels,
                                   std::size_t i0, std::size_t count) {
    const std::size_t n = n_, k = k_, m = m_;
    double* s = part_.data() + c * k * m;
    int* counts = part_counts_.data() + c * k;
    std::size_t to[kBlock];
    std::size_t live = 0;
    std::size_t at[kBlock];
    for (std::size_t b = 0; b < count; ++b) {
        const auto j = static_cast<std::size_t>(labels[i0 + b]);  // negative: huge
        if (j >= k) continue;
        ++counts[j];
        to[live] = j;
        at[live++] = b;
    }
    if (weights_) {
        // Weighted sums: each sample's coordinates times its weight.
        const double* w = weights_ + i0;
        double* mass = part_mass_.data() + c * k;
        for (std::size_t e = 0; e < live; ++e) mass[to[e]] += w[at[e]];
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X + f * n + i0;
            double* sf = s + f * k;
            for (std::size_t e = 0; e < live; ++e) sf[to[e]] += w[at[e]] * x[at[e]];
        }
        return;
    }
    if (live == count) {
        for (std::size_t f = 0; f < m; ++f) {
            const double* x = X + f * n + i0;
            double* sf = s + f * k;
            for (std::size_t b = 0; b < count; ++b) sf[to[b]] += x[b];
        }
        return;
    }
    for (std::size_t f = 0; f < m; ++f) {
        const double* x = X + f * n + i0;
        double* sf = s + f * k;
        for (std::size_t e = 0; e < live; ++e) sf[to[e]] += x[at[e]];
    }
}

void ClusterAccumulator::finish(double* sums, int* counts, double* mass) const {
    const std::size_t k = k_, m = m_, used = used_;
    parallel_ranges(k * m, 1024, [&](std::size_t e0, std::size_t e1) {
        for (std::size_t e = e0; e != e1; ++e) {
            double s = 0.0;
            for (std::size_t c = 0; c < used; ++c) s += part_[c * k * m + e];
            sums[e] = s;
        }
    });
    for (std::size_t j = 0; j < k; ++j) {
        int total = 0;
        for (std::size_t c = 0; c < used; ++c) total += part_counts_[c * k + j];
        counts[j] = total;
        if (mass && weights_) {
            double weight = 0.0;
            for (std::size_t c = 0; c < used; ++c) weight += part_mass_[c * k + j];
            mass[j] = weight;
        }
    }
}

float float_below(double v) {
    const double shrunk = v * kBelow;
    if (!(shrunk >= static_cast<double>(FLT_MIN))) return 0.0f;
    if (shrunk >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    return static_cast<float>(shrunk);
}

namespace {

// The part of tiles_below that every instruction set shares: `lanes_below(j)`
// gives the 16 lanes (bit b for sample b) whose lower bound for centroid j
// lies below their upper bound and whose own centroid is not j.
template <class LanesBelow>
bool collect_tiles(LanesBelow&& lanes_below, std::size_t k, unsigned char* open,
                   unsigned char* need, std::uint16_t* masks) {
    static_assert(kBlock == 16, "one mask bit per lane of the block");
    unsigned live = 0;
    for (std::size_t b = 0; b < kBlock; ++b) live |= open[b] ? 1u << b : 0u;
    unsigned wanted = 0;
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidTile) {
        unsigned tile = 0;
        const std::size_t j1 = std::min(k, j0 + kCentroidTile);
        for (std::size_t j = j0; j < j1; ++j) {
            const unsigned lanes = lanes_below(j) & live;
            tile |= lanes;
            if (masks) masks[j] = static_cast<std::uint16_t>(lanes);
        }
        wanted |= tile;
        need[j0 / kCentroidTile] = tile != 0;
    }
    for (std::size_t b = 0; b < kBlock; ++b) open[b] = (wanted >> b) & 1u;
    return wanted != 0;
}

}  // namespace

bool tiles_below(const float* bounds, const double* offset, std::size_t k, const double* upper,
                 const int* own, unsigned char* open, unsigned char* need, std::uint16_t* masks) {
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    const __m512d up0 = _mm512_loadu_pd(upper), up1 = _mm512_loadu_pd(upper + kLanes);
    const __m512i mine = _mm512_loadu_si512(own);
    auto lanes_below = [&](std::size_t j) -> unsigned {
        const __m512d shift = _mm512_set1_pd(offset[j]);
        const __m512d lo =
            _mm512_sub_pd(_mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(bounds + j * kBlock)), shift);
        const __m512d hi = _mm512_sub_pd(
            _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(bounds + j * kBlock + kLanes)), shift);
        const unsigned below =
            static_cast<unsigned>(_mm512_cmp_pd_mask(lo, up0, _CMP_LT_OQ)) |
            (static_cast<unsigned>(_mm512_cmp_pd_mask(hi, up1, _CMP_LT_OQ)) << 8);
        return below & _mm512_cmpneq_epi32_mask(mine, _mm512_set1_epi32(static_cast<int>(j)));
    };
#elif defined(__AVX2__)
    // The same tests on four lanes at a time.
    __m256d up[4];
    for (std::size_t q = 0; q < 4; ++q) up[q] = _mm256_loadu_pd(upper + 4 * q);
    const __m256i mine0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(own));
    const __m256i mine1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(own + 8));
    auto lanes_below = [&](std::size_t j) -> unsigned {
        const __m256d shift = _mm256_set1_pd(offset[j]);
        unsigned below = 0;
        for (std::size_t q = 0; q < 4; ++q) {
            const __m256d lower =
                _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(bounds + j * kBlock + 4 * q)), shift);
            below |=
                static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lower, up[q], _CMP_LT_OQ)))
                << (4 * q);
        }
        const __m256i index = _mm256_set1_epi32(static_cast<int>(j));
        const unsigned same =
            static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(mine0, index)))) |
            static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(mine1, index))))
                << 8;
        return below & ~same;
    };
#else
    Lanes up[kVectors], mine[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        up[v] = load_lanes(upper + v * kLanes);
        for (std::size_t e = 0; e < kLanes; ++e)
            mine[v][e] = static_cast<double>(own[v * kLanes + e]);
    }
    auto lanes_below = [&](std::size_t j) -> unsigned {
        const Lanes index = splat(static_cast<double>(j));
        unsigned below = 0;
        for (std::size_t v = 0; v < kVectors; ++v) {
            Floats f;
            std::memcpy(&f, bounds + j * kBlock + v * kLanes, sizeof(Floats));
            const Lanes lower = widen(f) - offset[j];
            below |= lane_bits((lower < up[v]) & (mine[v] != index)) << (v * kLanes);
        }
        return below;
    };
#endif
    return collect_tiles(lanes_below, k, open, need, masks);
}

namespace {

// The float bounds of one centroid for one vector of lanes, from squared
// distances sq no greater than the sums of squares, plus `offset`. Roots in
// single precision, which the bounds are kept in: the square is rounded down
// before its root, and the shrink covers the root's and the sum's rounding;
// out of range becomes 0 (NaN, tiny) or the largest float.
inline void store_lane_bounds(const Lanes& sq, double offset, float* out) {
    const Lanes lowest = splat(static_cast<double>(FLT_MIN));
    const Lanes highest = splat(static_cast<double>(FLT_MAX));
    Lanes s = sq * kBelow;
    s = select(s >= lowest, s, Lanes{});
    s = select(s >= highest, highest, s);
    float root[kLanes];
    const Floats shrunk = narrow(s);
    std::memcpy(root, &shrunk, sizeof(Floats));
    for (std::size_t e = 0; e < kLanes; ++e) root[e] = std::sqrt(root[e]);
    Floats wide_root;
    std::memcpy(&wide_root, root, sizeof(Floats));
    Lanes d = (widen(wide_root) + offset) * kBelow;
    d = select(d >= lowest, d, Lanes{});
    d = select(d >= highest, highest, d);
    const Floats f = narrow(d);
    std::memcpy(out, &f, sizeof(Floats));
}

// block_nearest_tiles by sums of squares.
void block_nearest_tiles_exact(const BlockView& block, const CentroidPanel& panel,
                               std::size_t count, const unsigned char* need, const int* own,
                               int* label, double* best, float* bounds, const double* offset) {
    const std::size_t m = panel.m, k = panel.k;
    Lanes acc[kCentroidTile][kVectors];
    Lanes best_v[kVectors], label_v[kVectors], own_v[kVectors], own_d[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        best_v[v] = splat(kLargest);
        label_v[v] = splat(-1.0);
        own_d[v] = splat(std::numeric_limits<double>::infinity());
        for (std::size_t e = 0; e < kLanes; ++e) {
            const std::size_t b = v * kLanes + e;
            own_v[v][e] = own && b < count ? static_cast<double>(own[b]) : -1.0;
        }
    }
    for (std::size_t j0 = 0; j0 < k; j0 += kCentroidTile) {
        if (need && !need[j0 / kCentroidTile]) continue;
        distance_tile(block.x, block.ld, panel.values.data() + j0, panel.padded, m, acc);
        const std::size_t live = std::min(kCentroidTile, k - j0);
        for (std::size_t jj = 0; jj < live; ++jj) {
            const Lanes index = splat(static_cast<double>(j0 + jj));
            for (std::size_t v = 0; v < kVectors; ++v) {
                const auto nearer = acc[jj][v] < best_v[v];  // false for NaN
                best_v[v] = select(nearer, acc[jj][v], best_v[v]);
                label_v[v] = select(nearer, index, label_v[v]);
                own_d[v] = select(own_v[v] == index, acc[jj][v], own_d[v]);
            }
            if (!bounds) continue;
            for (std::size_t v = 0; v < kVectors; ++v)
                store_lane_bounds(acc[jj][v], offset[j0 + jj],
                                  bounds + (j0 + jj) * kBlock + v * kLanes);
        }
    }
    for (std::size_t b = 0; b < count; ++b) {
        const double nearest = best_v[b / kLanes][b % kLanes];
        const bool keep =
            own_v[b / kLanes][b % kLanes] >= 0.0 && own_d[b / kLanes][b % kLanes] <= nearest;
        label[b] = keep ? static_cast<int>(own_v[b / kLanes][b % kLanes])
                        : static_cast<int>(label_v[b / kLanes][b % kLanes]);
        best[b] = nearest;
    }
}

// Writes the float bounds of centroid j for the kBlock lanes from squared
// distances sq that are no greater than the sums of squares: see
// block_nearest_tiles.
inline void store_bounds(const Lanes (&sq)[kVectors], double offset, float* out) {
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    static_assert(kVectors == 2, "the block's lanes fill one vector of 16 floats");
    // Shrunk before narrowing so that the float is below the square; out of
    // range becomes 0 (NaN, tiny) or the largest float.
    __m512d s0, s1;
    std::memcpy(&s0, &sq[0], sizeof(s0));
    std::memcpy(&s1, &sq[1], sizeof(s1));
    const __m512d below = _mm512_set1_pd(kBelow);
    __m512 s = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_mul_pd(s0, below))),
                                  _mm512_cvtpd_ps(_mm512_mul_pd(s1, below)), 1);
    const __m512 lowest = _mm512_set1_ps(FLT_MIN), highest = _mm512_set1_ps(FLT_MAX);
    s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, lowest, _CMP_GE_OQ), s);
    s = _mm512_min_ps(s, highest);
    // The root from the reciprocal root estimate (relative error below
    // 2^-14), shrunk by 2^-12 so that it stays below the true root.
    const __m512 estimate = _mm512_rsqrt14_ps(_mm512_max_ps(s, lowest));
    const __m512 root = _mm512_mul_ps(_mm512_mul_ps(s, estimate), _mm512_set1_ps(1.0f - 0x1p-12f));
    __m512 d = _mm512_mul_ps(_mm512_add_ps(root, _mm512_set1_ps(float_below(offset))),
                             _mm512_set1_ps(1.0f - 0x1p-21f));
    d = _mm512_min_ps(d, highest);
    _mm512_storeu_ps(out, d);
#elif defined(__AVX2__)
    // store_lane_bounds four lanes at a time, with the same roundings.
    const __m256d below = _mm256_set1_pd(kBelow), shift = _mm256_set1_pd(offset);
    const __m256d lowest = _mm256_set1_pd(static_cast<double>(FLT_MIN));
    const __m256d highest = _mm256_set1_pd(static_cast<double>(FLT_MAX));
    auto clamp = [&](__m256d d) {
        d = _mm256_and_pd(d, _mm256_cmp_pd(d, lowest, _CMP_GE_OQ));  // NaN and tiny: 0
        return _mm256_min_pd(d, highest);
    };
    for (std::size_t v = 0; v < kVectors; ++v) {
        for (std::size_t q = 0; q < kLaneParts; ++q) {
            const __m256d s = clamp(_mm256_mul_pd(reinterpret_cast<__m256d>(sq[v].part[q]), below));
            const __m128 root = _mm_sqrt_ps(_mm256_cvtpd_ps(s));
            const __m256d d =
                clamp(_mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(root), shift), below));
            _mm_storeu_ps(out + v * kLanes + 4 * q, _mm256_cvtpd_ps(d));
        }
    }
#else
    for (std::size_t v = 0; v < kVectors; ++v) store_lane_bounds(sq[v], offset, out + v * kLanes);
#endif
}

}  // namespace

void block_nearest_tiles(const double* X, std::size_t n, const CentroidPanel& panel, std::size_t i0,
                         std::size_t count, const unsigned char* need, const int* own, int* label,
                         double* best, float* bounds, const double* offset) {
    const std::size_t m = panel.m, k = panel.k;
    const BlockView block(X, n, m, i0, count);
    Lanes xx[kVectors], margin[kVectors];
    sample_squares(block, m, xx);
    for (std::size_t v = 0; v < kVectors; ++v) margin[v] = product_margin(xx[v], panel.reach, m);
    Lanes acc[kProductTile][kVectors];
    RankLeaders leaders;
    constexpr std::size_t kPer = kProductTile / kCentroidTile;  // need entries per product tile
    const std::size_t tiles = panel.padded / kCentroidTile;
    for (std::size_t j0 = 0; j0 < k; j0 += kProductTile) {
        if (need) {
            bool wanted = false;
            for (std::size_t t = j0 / kCentroidTile; t < std::min(tiles, j0 / kCentroidTile + kPer);
                 ++t)
                wanted |= need[t] != 0;
            if (!wanted) continue;
        }
        product_tile(block.x, block.ld, panel.scaled.data() + j0, panel.wide,
                     panel.norms.data() + j0, m, acc);
        const std::size_t live = std::min(kProductTile, k - j0);
        for (std::size_t jj = 0; jj < live; ++jj) {
            leaders.offer(acc[jj], j0 + jj);
            if (!bounds) continue;
            // |x|^2 + rank less the margin: no greater than the sum of
            // squares.
            Lanes sq[kVectors];
            for (std::size_t v = 0; v < kVectors; ++v) sq[v] = xx[v] + acc[jj][v] - margin[v];
            store_bounds(sq, offset[j0 + jj], bounds + (j0 + jj) * kBlock);
        }
    }
    if (!leaders.settled(margin, count)) {
        block_nearest_tiles_exact(block, panel, count, need, own, label, best, bounds, offset);
        return;
    }
    leaders.write_labels(count, label);
    // The callers keep best as the samples' upper bounds, which need not be
    // exact: the rank of the winner plus its rounding margin is no less than
    // its sum of squares, and costs no second pass over the block.
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t v = b / kLanes, e = b % kLanes;
        best[b] = xx[v][e] + leaders.best[v][e] + margin[v][e];
    }
}

void block_nearest_columns(const double* X, std::size_t n, const CentroidPanel& panel,
                           std::size_t i0, std::size_t count, const std::uint16_t* masks,
                           const int* own, const unsigned char* open, int* label, double* best,
                           float* bounds, const double* offset) {
    const std::size_t m = panel.m, k = panel.k;
    const BlockView block(X, n, m, i0, count);
    // Each lane starts from its own centroid (lanes past count from
    // centroid 0, never reported).
    Lanes label_v[kVectors], best_v[kVectors];
    LaneMask live[kVectors];
    double own_d[kBlock];
    for (std::size_t v = 0; v < kVectors; ++v)
        for (std::size_t e = 0; e < kLanes; ++e) {
            const std::size_t b = v * kLanes + e;
            label_v[v][e] = b < count ? static_cast<double>(own[b]) : 0.0;
            live[v][e] = b < count && open[b] ? -1 : 0;
        }
    label_distances(block, panel, label_v, count, own_d);
    for (std::size_t v = 0; v < kVectors; ++v)
        for (std::size_t e = 0; e < kLanes; ++e) {
            const std::size_t b = v * kLanes + e;
            best_v[v][e] = b < count ? own_d[b] : kLargest;
        }
    for (std::size_t b = 0; b < count; ++b)
        if (open[b]) {
            const auto a = static_cast<std::size_t>(own[b]);
            bounds[a * kBlock + b] = float_below(std::sqrt(own_d[b]) + offset[a]);
        }
    // The centroids some lane needs, in index order, kCentroidTile at a time.
    std::size_t wanted[kCentroidTile];
    std::size_t filled = 0;
    auto flush = [&] {
        Lanes acc[kCentroidTile][kVectors];
        // One lane group at a time where registers are few: the sums of
        // both groups for a tile of centroids would not stay in 16 of them.
        // Each lane's sum runs over the features in the same order either
        // way.
        constexpr std::size_t kGroups = kRegisterLanes == kLanes ? kVectors : 1;
        for (std::size_t v0 = 0; v0 < kVectors; v0 += kGroups) {
            Lanes sum[kCentroidTile][kGroups];
            for (std::size_t jj = 0; jj < filled; ++jj)
                for (std::size_t v = 0; v < kGroups; ++v) sum[jj][v] = Lanes{};
            for (std::size_t f = 0; f < m; ++f) {
                Lanes xv[kGroups];
                for (std::size_t v = 0; v < kGroups; ++v)
                    xv[v] = load_lanes(block.x + f * block.ld + (v0 + v) * kLanes);
                const double* cf = panel.values.data() + f * panel.padded;
                for (std::size_t jj = 0; jj < filled; ++jj) {
                    const Lanes cv = splat(cf[wanted[jj]]);
                    for (std::size_t v = 0; v < kGroups; ++v) {
                        const Lanes diff = xv[v] - cv;
                        sum[jj][v] += diff * diff;
                    }
                }
            }
            for (std::size_t jj = 0; jj < filled; ++jj)
                for (std::size_t v = 0; v < kGroups; ++v) acc[jj][v0 + v] = sum[jj][v];
        }
        for (std::size_t jj = 0; jj < filled; ++jj) {
            const std::size_t j = wanted[jj];
            const Lanes index = splat(static_cast<double>(j));
            for (std::size_t v = 0; v < kVectors; ++v) {
                const LaneMask nearer = (acc[jj][v] < best_v[v]) & live[v];  // false for NaN
                best_v[v] = select(nearer, acc[jj][v], best_v[v]);
                label_v[v] = select(nearer, index, label_v[v]);
            }
            // Exact distances for every lane: each one's bound is refreshed.
            store_bounds(acc[jj], offset[j], bounds + j * kBlock);
        }
        filled = 0;
    };
    for (std::size_t j = 0; j < k; ++j) {
        if (!masks[j]) continue;
        wanted[filled++] = j;
        if (filled == kCentroidTile) flush();
    }
    if (filled) flush();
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

void finish_cluster_means(double* sums, int* counts, double* mass, std::size_t k, std::size_t m,
                          std::size_t n, const int* labels, const double* weights,
                          const SampleSource& source, RepairDraw* draw) {
    const auto weight_of = [&](std::size_t j) {
        return mass ? mass[j] : static_cast<double>(counts[j]);
    };
    if (draw) {
        for (std::size_t j = 0; j < k; ++j) {
            if (weight_of(j) > 0.0) {
                if (m > 0)
                    cblas_dscal(static_cast<int>(m), 1.0 / weight_of(j), sums + j,
                                static_cast<int>(k));
                continue;
            }
            const std::size_t index = (*draw)(n);
            for (std::size_t f = 0; f < m; ++f) sums[f * k + j] = 0.0;
            source.add(index, 1.0, sums, j);
        }
        return;
    }
    std::vector<std::size_t> empty;
    for (std::size_t j = 0; j < k; ++j)
        if (!(weight_of(j) > 0.0)) empty.push_back(j);
    if (!empty.empty() && n > 0) {
        std::vector<double> distance(n);
        source.distances(distance.data());
        double farthest = 0.0;
        for (double d : distance)
            if (d > farthest) farthest = d;
        if (farthest > 0.0) {
            const std::size_t moves = std::min(empty.size(), n);
            std::vector<std::size_t> order(n);
            for (std::size_t i = 0; i < n; ++i) order[i] = i;
            // Farthest first; NaN distances (none for finite data) last.
            const auto key = [&](std::size_t i) {
                return std::isnan(distance[i]) ? -1.0 : distance[i];
            };
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(moves),
                              order.end(), [&](std::size_t a, std::size_t b) {
                                  const double da = key(a), db = key(b);
                                  return da > db || (da == db && a < b);
                              });
            for (std::size_t e = 0; e < moves; ++e) {
                const std::size_t target = empty[e], i = order[e];
                const double w = weights ? weights[i] : 1.0;
                const auto own = static_cast<std::size_t>(labels[i]);
                for (std::size_t f = 0; f < m; ++f) sums[f * k + target] = 0.0;
                if (own < k) {
                    source.add(i, -w, sums, own);
                    --counts[own];
                    if (mass) mass[own] -= w;
                }
                source.add(i, w, sums, target);
                counts[target] = 1;
                if (mass) mass[target] = w;
            }
        }
    }
    std::size_t heaviest = 0;
    for (std::size_t j = 1; j < k; ++j)
        if (weight_of(j) > weight_of(heaviest)) heaviest = j;
    bool any_empty = false;
    for (std::size_t j = 0; j < k; ++j) {
        const double w = weight_of(j);
        if (!(w > 0.0)) {
            any_empty = true;
            continue;
        }
        if (m == 0) continue;
        cblas_dscal(static_cast<int>(m), 1.0 / w, sums + j, static_cast<int>(k));
    }
    if (any_empty && weight_of(heaviest) > 0.0)
        for (std::size_t j = 0; j < k; ++j)
            if (!(weight_of(j) > 0.0))
                for (std::size_t f = 0; f < m; ++f) sums[f * k + j] = sums[f * k + heaviest];
}

SampleSource dense_samples(const double* X, std::size_t n, std::size_t m, const double* C,
                           std::size_t k, const int* labels) {
    SampleSource s;
    s.distances = [=](double* out) {
        parallel_ranges(n, 1024, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i != last; ++i) {
                const auto j = static_cast<std::size_t>(labels[i]);
                double d = 0.0;
                if (j < k)
                    for (std::size_t f = 0; f < m; ++f) {
                        const double diff = X[f * n + i] - C[f * k + j];
                        d += diff * diff;
                    }
                out[i] = d;
            }
        });
    };
    s.add = [=](std::size_t i, double scale, double* sums, std::size_t j) {
        for (std::size_t f = 0; f < m; ++f) sums[f * k + j] += scale * X[f * n + i];
    };
    return s;
}

}  // namespace kmeans_ops
}  // namespace quorbin
