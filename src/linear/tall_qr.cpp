#include "linear/tall_qr.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/parallel.hpp"
#include "core/simd_lanes.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace quorbin {

namespace {

using std::size_t;

// Where the sums of a group of later columns are reduced side by side in
// vector registers (AVX-512 or AVX), eight lane-wise sums at a time: the
// four columns' dot products with each of a pair of reflectors.
#if defined(__AVX512F__) && (defined(__clang__) || __GNUC__ >= 12)
#define QUORBIN_QR_QUADS 1
#elif defined(__AVX__) && defined(__GNUC__)
#define QUORBIN_QR_QUADS 1
#define QUORBIN_QR_HALVES 1
#endif

// Rows brought into the running triangle at a time. One column of the block
// is kVectors lane groups, and the two reflectors applied together keep
// theirs in registers: 2 x 8 of the 32 with AVX-512. With AVX they are
// applied a half lane group and four lane groups at a time (apply_pair), so
// 8 of the 16 registers hold them. 64 rows halve the per-reflector work that
// does not grow with the rows (the norm, the square root, the sums across
// lanes, and their chain of latencies) against 32, which is what the
// generic code keeps (2 x 4 groups of four registers). The block (kRows x q)
// stays in L1 for q up to about 50 while every reflector is applied; of the
// triangle only the two rows of the pair are touched at a time.
#if defined(__AVX512F__) || defined(QUORBIN_QR_HALVES)
constexpr size_t kRows = 64;
#else
constexpr size_t kRows = 32;
#endif
constexpr size_t kVectors = kRows / kLaneCount;
// Blocks between the one being factored and the one being fetched.
constexpr size_t kAhead = 2;

// The pass is cut into at most kChunks fixed pieces, each reduced to its own
// triangle; the triangles are then brought into the first one in order, so
// the result does not depend on thread scheduling.
constexpr size_t kChunks = 16;

// Sums of squares in this range neither overflow nor lose precision to
// underflow; outside it the norm is taken with scaling.
constexpr double kSmallSquare = 1e-280;
constexpr double kLargeSquare = 1e280;

double scaled_norm(const double* v, size_t k) {
    double scale = 0.0;
    for (size_t i = 0; i < k; ++i) scale = std::max(scale, std::fabs(v[i]));
    if (scale == 0.0) return 0.0;
    double s = 0.0;
    for (size_t i = 0; i < k; ++i) s += (v[i] / scale) * (v[i] / scale);
    return scale * std::sqrt(s);
}

// Later columns taken at a time by a reflector: their dot products are
// reduced together while the reflector stays in registers.
#if defined(QUORBIN_QR_QUADS)
constexpr size_t kGroup = 8;
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
#else
constexpr size_t kGroup = 4;
#endif

#if defined(__AVX512F__) && defined(QUORBIN_QR_QUADS)
inline Lanes add_pairs(const Lanes& x, const Lanes& y) {
    return __builtin_shufflevector(x, y, 0, 8, 2, 10, 4, 12, 6, 14) +
           __builtin_shufflevector(x, y, 1, 9, 3, 11, 5, 13, 7, 15);
}
inline Lanes add_quads(const Lanes& x, const Lanes& y) {
    return __builtin_shufflevector(x, y, 0, 1, 8, 9, 4, 5, 12, 13) +
           __builtin_shufflevector(x, y, 2, 3, 10, 11, 6, 7, 14, 15);
}
// Eight lane-wise sums reduced at once, sum c in lane c, each added as
// ((0+1)+(2+3))+((4+5)+(6+7)).
inline Lanes reduce_group(const Lanes* d) {
    const Lanes f = add_quads(add_pairs(d[0], d[1]), add_pairs(d[2], d[3]));
    const Lanes g = add_quads(add_pairs(d[4], d[5]), add_pairs(d[6], d[7]));
    return __builtin_shufflevector(f, g, 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(f, g, 4, 5, 6, 7, 12, 13, 14, 15);
}
// The sums of d[0..4) into s1 and of d[4..8) into s2.
inline void pair_sums(const Lanes* d, Quad& s1, Quad& s2) {
    const Lanes sums = reduce_group(d);
    s1 = __builtin_shufflevector(sums, sums, 0, 1, 2, 3);
    s2 = __builtin_shufflevector(sums, sums, 4, 5, 6, 7);
}
#elif defined(QUORBIN_QR_QUADS)
// The sums of four lane groups (two AVX registers each: lanes 0-3, 4-7),
// sum c in element c, each added as ((0+1)+(2+3))+((4+5)+(6+7)): pairs by
// horizontal adds, then the pairs of pairs across the 128-bit halves.
inline __m256d half_sums(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d ab = _mm256_hadd_pd(a, b);  // a01 b01 a23 b23
    const __m256d cd = _mm256_hadd_pd(c, d);  // c01 d01 c23 d23
    return _mm256_add_pd(_mm256_permute2f128_pd(ab, cd, 0x20),
                         _mm256_permute2f128_pd(ab, cd, 0x31));
}
inline Quad quad_sums(const Lanes* d) {
    const __m256d low = half_sums((__m256d)d[0].part[0], (__m256d)d[1].part[0],
                                  (__m256d)d[2].part[0], (__m256d)d[3].part[0]);
    const __m256d high = half_sums((__m256d)d[0].part[1], (__m256d)d[1].part[1],
                                   (__m256d)d[2].part[1], (__m256d)d[3].part[1]);
    return (Quad)_mm256_add_pd(low, high);
}
inline void pair_sums(const Lanes* d, Quad& s1, Quad& s2) {
    s1 = quad_sums(d);
    s2 = quad_sums(d + 4);
}
#else
// kGroup lane-wise sums reduced into out, each in sum_lanes's order.
inline void sum_group(const Lanes* d, double* out) {
    for (size_t c = 0; c < kGroup; ++c) out[c] = sum_lanes(d[c]);
}
#endif

// Dot product of two columns of kVectors lane groups as a tree of four
// partial sums, so that the chain of dependent additions is short: these
// products lie on the path from one reflector to the next.
inline Lanes dot_tree(const Lanes* a, const Lanes* b) {
    static_assert(kVectors % 4 == 0, "columns of whole quarters");
    Lanes p[4];
    for (size_t k = 0; k < 4; ++k) p[k] = a[k] * b[k];
    for (size_t i = 4; i < kVectors; i += 4)
        for (size_t k = 0; k < 4; ++k) p[k] += a[i + k] * b[i + k];
    return (p[0] + p[1]) + (p[2] + p[3]);
}

// Sums of squares of a tail within this range leave its products with any
// other finite column of the block far from overflow and underflow, so the
// tail can be used unscaled.
constexpr double kSmallTail = 1e-40;
constexpr double kLargeTail = 1e40;

// A Householder reflector H = I - tau v v^T of [R; B] for column j: v is 1
// at row j of R and scale * `tail` on B's rows (H = I: tau and scale zero).
// The tail is kept unscaled, so that products with it need not wait for the
// division that gives the scale.
struct Reflector {
    Lanes tail[kVectors];
    double tau = 0.0;
    double scale = 0.0;
};

// The reflector that zeroes B's column j under R(j, j), chosen as LAPACK's
// dlarfg chooses it; R(j, j) becomes beta.
void reflect(double* R, size_t ld, const double* B, size_t j, Reflector& h) {
    h.tau = 0.0;
    h.scale = 0.0;
    const double* bj = B + j * kRows;
    for (size_t i = 0; i < kVectors; ++i) h.tail[i] = load_lanes(bj + i * kLaneCount);
    const double sum = sum_lanes(dot_tree(h.tail, h.tail));
    double& alpha = R[j * ld + j];
    const double total = sum + alpha * alpha;
    double norm;
    if (sum > kSmallSquare && total < kLargeSquare) {
        norm = std::sqrt(total);
    } else {
        // Squares that overflow, or underflow (to zero, too, with
        // flush-to-zero on): the norm with scaling.
        const double xnorm = scaled_norm(bj, kRows);
        if (xnorm == 0.0) return;  // a zero column: its tail is zero
        norm = std::hypot(alpha, xnorm);
    }
    const double beta = -std::copysign(norm, alpha);
    h.tau = (beta - alpha) / beta;
    h.scale = 1.0 / (alpha - beta);
    if (!(sum > kSmallTail && sum < kLargeTail)) {
        // Extreme values: the tail scaled now, as its products could
        // overflow or underflow otherwise.
        for (size_t i = 0; i < kVectors; ++i) h.tail[i] = h.scale * h.tail[i];
        h.scale = 1.0;
    }
    alpha = beta;
}

// Columns per group when two reflectors are applied together: their
// 2 * kPairGroup dot products are reduced at once.
constexpr size_t kPairGroup = kGroup / 2;

// The lines of column c of a later block, fetched into cache (when given).
inline void fetch_column(const double* const* fetch, size_t c) {
    if (fetch == nullptr || fetch[c] == nullptr) return;
    for (size_t i = 0; i < kRows; i += kLaneCount) __builtin_prefetch(fetch[c] + i, 0, 2);
}

// Two reflectors applied together (see absorb_rows): H1 for column j, H2
// for column j + 1 once H1 has reached it, and v21 = v2 . v1.
struct Pair {
    Reflector h1, h2;
    double v21 = 0.0;
};

// The pair for columns j and j + 1 of [R; B] (j + 1 < q), into p.
void form_pair(double* R, size_t ld, double* B, size_t j, Pair& p) {
    reflect(R, ld, B, j, p.h1);
    const Reflector& h1 = p.h1;
    double* row1 = R + j * ld;
    {
        // H1 on column j + 1, which H2 is then formed from.
        double* bc = B + (j + 1) * kRows;
        Lanes b[kVectors];
        for (size_t i = 0; i < kVectors; ++i) b[i] = load_lanes(bc + i * kLaneCount);
        const double t = h1.tau * (row1[j + 1] + h1.scale * sum_lanes(dot_tree(h1.tail, b)));
        row1[j + 1] -= t;
        const double u = t * h1.scale;
        for (size_t i = 0; i < kVectors; ++i)
            store_lanes(bc + i * kLaneCount, b[i] - u * h1.tail[i]);
    }
    reflect(R, ld, B, j + 1, p.h2);
    p.v21 = h1.scale * p.h2.scale * sum_lanes(dot_tree(p.h2.tail, h1.tail));
}

#if defined(QUORBIN_QR_QUADS)
// Four later columns' coefficients side by side, from their dot products
// s1, s2 with the pair's tails: w1 = tau1 (r1 + scale1 s1) and w2 = tau2
// (r2 + scale2 s2 - v21 w1) come off the triangle's rows r1, r2 (four
// entries each, updated), and u1 = scale1 w1, u2 = scale2 w2 are what the
// columns lose of the tails.
inline void coefficients(const Pair& pair, const Quad& s1, const Quad& s2, double* r1_at,
                         double* r2_at, Quad& u1, Quad& u2) {
    const Reflector &h1 = pair.h1, &h2 = pair.h2;
    Quad r1, r2;
    std::memcpy(&r1, r1_at, sizeof r1);
    std::memcpy(&r2, r2_at, sizeof r2);
    const Quad w1 = h1.tau * (r1 + h1.scale * s1);
    const Quad w2 = h2.tau * (r2 + h2.scale * s2 - pair.v21 * w1);
    r1 -= w1;
    r2 -= w2;
    std::memcpy(r1_at, &r1, sizeof r1);
    std::memcpy(r2_at, &r2, sizeof r2);
    u1 = w1 * h1.scale;
    u2 = w2 * h2.scale;
}
#endif

#if defined(QUORBIN_QR_HALVES)
typedef double Half __attribute__((vector_size(4 * sizeof(double))));

inline Half load_half(const double* p) {
    Half v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_half(double* p, const Half& v) {
    std::memcpy(p, &v, sizeof v);
}

// Later columns per sweep of apply_pair below.
constexpr size_t kSweep = 16;
// Lane groups of the two tails held in registers at a time (8 registers).
constexpr size_t kSegment = 4;

// Half h of the tails' lane groups [g, g + kSegment).
inline void load_segment(const Pair& pair, size_t h, size_t g, Half (&t1)[kSegment],
                         Half (&t2)[kSegment]) {
    for (size_t i = 0; i < kSegment; ++i) {
        t1[i] = pair.h1.tail[g + i].part[h];
        t2[i] = pair.h2.tail[g + i].part[h];
    }
}

// The reflector pair (h1, h2) applied to B's columns [c0, q) and to rows
// row1, row2 of the triangle, as the generic apply_pair below does, with
// the same lane-wise sums. With AVX two reflectors' tails take all 16
// registers, so the columns are swept once per half of the lanes (the
// halves' lane-wise sums are independent): the 8 registers of the tails'
// halves stay loaded for a sweep of up to kSweep columns, first for their
// dot products, then, once their coefficients are formed, for the update.
void apply_pair(const Pair& pair, double* row1, double* row2, double* B, size_t c0, size_t q) {
    for (; c0 < q; c0 += kSweep) {
        // Whole groups of four: the columns past q are zero padding, and
        // stay zero.
        const size_t count = std::min(kSweep, (q - c0 + kPairGroup - 1) / kPairGroup * kPairGroup);
        Lanes dots1[kSweep], dots2[kSweep];
        // Lane groups [g, g + kSegment) of one half at a time: the dot
        // products carry on from the previous segment's sums, so each lane
        // adds its products in the order of the lane groups, as in the
        // generic loop.
        for (size_t h = 0; h < kLaneParts; ++h) {
            for (size_t g = 0; g < kVectors; g += kSegment) {
                Half t1[kSegment], t2[kSegment];
                load_segment(pair, h, g, t1, t2);
                for (size_t c = 0; c < count; c += 2) {
                    const double* x = B + (c0 + c) * kRows + g * kLaneCount + h * kRegisterLanes;
                    const double* y = x + kRows;
                    Half bx = load_half(x), by = load_half(y);
                    Half d1x, d2x, d1y, d2y;
                    if (g == 0) {
                        d1x = t1[0] * bx;
                        d2x = t2[0] * bx;
                        d1y = t1[0] * by;
                        d2y = t2[0] * by;
                    } else {
                        d1x = dots1[c].part[h] + t1[0] * bx;
                        d2x = dots2[c].part[h] + t2[0] * bx;
                        d1y = dots1[c + 1].part[h] + t1[0] * by;
                        d2y = dots2[c + 1].part[h] + t2[0] * by;
                    }
                    for (size_t i = 1; i < kSegment; ++i) {
                        bx = load_half(x + i * kLaneCount);
                        by = load_half(y + i * kLaneCount);
                        d1x += t1[i] * bx;
                        d2x += t2[i] * bx;
                        d1y += t1[i] * by;
                        d2y += t2[i] * by;
                    }
                    dots1[c].part[h] = d1x;
                    dots2[c].part[h] = d2x;
                    dots1[c + 1].part[h] = d1y;
                    dots2[c + 1].part[h] = d2y;
                }
            }
        }
        double u1[kSweep], u2[kSweep];
        for (size_t c = 0; c < count; c += kPairGroup) {
            Quad a, b;
            coefficients(pair, quad_sums(dots1 + c), quad_sums(dots2 + c), row1 + c0 + c,
                         row2 + c0 + c, a, b);
            std::memcpy(u1 + c, &a, sizeof a);
            std::memcpy(u2 + c, &b, sizeof b);
        }
        for (size_t h = 0; h < kLaneParts; ++h) {
            for (size_t g = 0; g < kVectors; g += kSegment) {
                Half t1[kSegment], t2[kSegment];
                load_segment(pair, h, g, t1, t2);
                for (size_t c = 0; c < count; ++c) {
                    double* bc = B + (c0 + c) * kRows + g * kLaneCount + h * kRegisterLanes;
                    for (size_t i = 0; i < kSegment; ++i)
                        store_half(bc + i * kLaneCount,
                                   load_half(bc + i * kLaneCount) - u1[c] * t1[i] - u2[c] * t2[i]);
                }
            }
        }
    }
}
#else
// The pair applied to B's columns [c0, q), kPairGroup at a time (the
// columns past q are zero padding, and stay zero), and to rows row1, row2
// of the triangle.
void apply_pair(const Pair& pair, double* row1, double* row2, double* B, size_t c0, size_t q) {
    const Reflector &h1 = pair.h1, &h2 = pair.h2;
    for (; c0 < q; c0 += kPairGroup) {
        Lanes dots[kGroup];
        for (size_t c = 0; c < kPairGroup; ++c) {
            const double* bc = B + (c0 + c) * kRows;
            Lanes b = load_lanes(bc);
            Lanes d1 = h1.tail[0] * b, d2 = h2.tail[0] * b;
            for (size_t i = 1; i < kVectors; ++i) {
                b = load_lanes(bc + i * kLaneCount);
                d1 += h1.tail[i] * b;
                d2 += h2.tail[i] * b;
            }
            dots[c] = d1;
            dots[kPairGroup + c] = d2;
        }
#if defined(QUORBIN_QR_QUADS)
        // The four columns' coefficients side by side in registers.
        Quad s1, s2, u1, u2;
        pair_sums(dots, s1, s2);
        coefficients(pair, s1, s2, row1 + c0, row2 + c0, u1, u2);
#pragma GCC unroll 4
        for (size_t c = 0; c < kPairGroup; ++c) {
            double* bc = B + (c0 + c) * kRows;
            for (size_t i = 0; i < kVectors; ++i)
                store_lanes(bc + i * kLaneCount, load_lanes(bc + i * kLaneCount) -
                                                     u1[c] * h1.tail[i] - u2[c] * h2.tail[i]);
        }
#else
        double s[kGroup];
        sum_group(dots, s);
        const double v21 = pair.v21;
        for (size_t c = 0; c < kPairGroup; ++c) {
            const double w1 = h1.tau * (row1[c0 + c] + h1.scale * s[c]);
            const double w2 = h2.tau * (row2[c0 + c] + h2.scale * s[kPairGroup + c] - v21 * w1);
            row1[c0 + c] -= w1;
            row2[c0 + c] -= w2;
            const double u1 = w1 * h1.scale, u2 = w2 * h2.scale;
            double* bc = B + (c0 + c) * kRows;
            for (size_t i = 0; i < kVectors; ++i)
                store_lanes(bc + i * kLaneCount,
                            load_lanes(bc + i * kLaneCount) - u1 * h1.tail[i] - u2 * h2.tail[i]);
        }
#endif
    }
}
#endif

// The Householder QR of [R; B], written back into R: R is the q x q upper
// triangle stored by rows (row j at R + j * ld), B a block of kRows rows
// stored by columns (column c at B + c * kRows). Both hold zero columns up
// to ld = q rounded up to lane groups, plus one more group. The reflectors
// are applied to the later columns at once and never stored, since neither
// Q nor B is needed afterwards. This is the structured step of Elmroth and
// Gustavson's recursive QR ("Applying recursion to serial and parallel QR
// factorization leads to better performance", IBM J. Res. Dev. 44, 2000),
// done one row block at a time. Reflectors go in pairs: the second is formed
// once the first has reached its column; then both reach every later column
// in one read and one write of it (Schreiber and Van Loan's compact form,
// H2 H1 = I - V T V^T with V = [v1 v2]): for a column (r1, r2, b),
// w1 = tau1 (r1 + v1.b), w2 = tau2 (r2 + v2.b - (v2.v1) w1), then r1 -= w1,
// r2 -= w2, b -= w1 v1 + w2 v2 (with v = scale * tail, the scales applied to
// the sums). With AVX-512 or AVX the coefficients of a group's four columns are
// formed side by side. When fetch is given, fetch[c] is column c of a later
// block (or null), fetched meanwhile.
void absorb_rows(double* R, size_t q, size_t ld, double* B, const double* const* fetch = nullptr) {
    Pair pair;
    size_t j = 0;
    for (; j + 1 < q; j += 2) {
        // Two columns of a later block per pair of reflectors: the fetches
        // are spread over the block's work instead of waiting in a burst.
        fetch_column(fetch, j);
        fetch_column(fetch, j + 1);
        form_pair(R, ld, B, j, pair);
        apply_pair(pair, R + j * ld, R + (j + 1) * ld, B, j + 2, q);
    }
    if (j < q) {
        fetch_column(fetch, j);
        Reflector last;  // the last column has nothing after it
        reflect(R, ld, B, j, last);
    }
}

// Columns of the row-major triangle and of a row block: q rounded up to
// lane groups, and one more group for the last group of later columns.
size_t padded_columns(size_t q) {
    return (q + kLaneCount - 1) / kLaneCount * kLaneCount + kLaneCount;
}

// A block of kRows rows and ld columns aligned to a cache line, zero at
// first.
struct RowBlock {
    std::vector<double> storage;
    double* data = nullptr;

    explicit RowBlock(size_t ld) : storage(kRows * ld + kLaneCount, 0.0) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        data = storage.data() + (kLaneCount - address / sizeof(double) % kLaneCount) % kLaneCount;
    }
};

}  // namespace

std::vector<double> tall_qr_r_factor(const MatrixView& X, const double* y, int& info) {
    const size_t n = X.n, m = X.m, q = m + 2, ld = padded_columns(q);
    if (n < q) throw std::invalid_argument("tall_qr_r_factor needs at least m + 2 rows");
    info = 0;
    const size_t chunks = std::max<size_t>(1, std::min(kChunks, n / (4 * q)));
    std::vector<std::vector<double>> triangles(chunks);
    std::vector<char> clean(chunks, 1);
    parallel_ranges(chunks, 1, [&](size_t first, size_t last) {
        RowBlock block(ld);
        double* B = block.data;
        // Columns of the block kAhead blocks later (none for the ones).
        std::vector<const double*> next(q, nullptr);
        for (size_t c = first; c != last; ++c) {
            std::vector<double> R(q * ld, 0.0);
            const size_t r0 = c * n / chunks, r1 = (c + 1) * n / chunks;
            for (size_t a = r0; a < r1; a += kRows) {
                const size_t k = std::min(kRows, r1 - a);
                // [X | 1 | y] for rows a .. a+k; zero rows after them leave
                // every reflector as it is.
                std::uint64_t bad = 0;
                // The rows kAhead blocks later are fetched meanwhile: the
                // columns lie far apart, too many streams for the hardware
                // prefetcher.
                const bool ahead = a + (kAhead + 1) * kRows <= r1;
                for (size_t j = 0; j < m; ++j) {
                    const double* src = X.data + j * n + a;
                    double* dst = B + j * kRows;
                    next[j] = ahead ? src + kAhead * kRows : nullptr;
                    if (k == kRows) {
                        // A whole block: a fixed count the compiler unrolls.
                        for (size_t i = 0; i < kRows; ++i) {
                            const double value = src[i];
                            dst[i] = value;
                            bad |= !(std::fabs(value) <= DBL_MAX);
                        }
                        continue;
                    }
                    for (size_t i = 0; i < k; ++i) {
                        const double value = src[i];
                        dst[i] = value;
                        bad |= !(std::fabs(value) <= DBL_MAX);
                    }
                    std::fill(dst + k, dst + kRows, 0.0);
                }
                next[m + 1] = ahead ? y + a + kAhead * kRows : nullptr;
                double* ones = B + m * kRows;
                std::fill(ones, ones + k, 1.0);
                std::fill(ones + k, ones + kRows, 0.0);
                double* target = B + (m + 1) * kRows;
                std::copy(y + a, y + a + k, target);
                std::fill(target + k, target + kRows, 0.0);
                if (bad) {
                    clean[c] = 0;
                    break;
                }
                absorb_rows(R.data(), q, ld, B, next.data());
            }
            triangles[c] = std::move(R);
        }
    });
    if (std::find(clean.begin(), clean.end(), 0) != clean.end())
        throw std::invalid_argument("Input contains NaN or infinity");
    // The other chunks' triangles brought into the first, in order, a block
    // of rows at a time.
    std::vector<double>& R = triangles[0];
    RowBlock block(ld);
    double* B = block.data;
    for (size_t c = 1; c < chunks; ++c) {
        const std::vector<double>& S = triangles[c];
        for (size_t a = 0; a < q; a += kRows) {
            const size_t k = std::min(kRows, q - a);
            for (size_t j = 0; j < q; ++j) {
                double* dst = B + j * kRows;
                for (size_t i = 0; i < k; ++i) dst[i] = S[(a + i) * ld + j];
                std::fill(dst + k, dst + kRows, 0.0);
            }
            absorb_rows(R.data(), q, ld, B);
        }
    }
    // Column-major, as LAPACK's routines read it.
    std::vector<double> out(q * q, 0.0);
    for (size_t j = 0; j < q; ++j)
        for (size_t i = 0; i <= j; ++i) out[j * q + i] = R[i * ld + j];
    return out;
}

}  // namespace quorbin
