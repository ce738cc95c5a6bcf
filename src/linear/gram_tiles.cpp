#include "linear/gram_tiles.hpp"

#include <algorithm>
#include <cstring>

namespace quorbin {

namespace {

using std::size_t;

constexpr size_t T = kGramTile;
constexpr size_t L = kGramLanes;

inline Lanes load(const double* p) {
    return load_lanes(p);
}

inline void store(double* p, const Lanes& v) {
    store_lanes(p, v);
}

// Rows [first, first + count) of the columns a[0..T) and b[0..NB), copied
// into ta and tb and zero-padded to W values each: the tile's last rows,
// which do not fill a vector.
template <size_t NB, size_t W>
void padded_rows(const double* const* a, const double* const* b, size_t first, size_t count,
                 double (&ta)[T][W], double (&tb)[T][W]) {
    for (size_t i = 0; i < T; ++i) std::memcpy(ta[i], a[i] + first, count * sizeof(double));
    for (size_t j = 0; j < NB; ++j) std::memcpy(tb[j], b[j] + first, count * sizeof(double));
}

#if !defined(__AVX512F__) && defined(__AVX__) && defined(__GNUC__)
// Four lanes, one AVX register: the tile below runs over each half of every
// group of lanes in turn, the products of a row going to the same lane as in
// the generic kernel, in the same order.
typedef double Half __attribute__((vector_size(4 * sizeof(double))));
constexpr size_t H = 4;

inline Half load_half(const double* p) {
    Half v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <bool Diagonal, size_t NB>
void tile(const double* const* a, const double* const* b, size_t k, double* acc,
          const double* fetch) {
    const size_t whole = k - k % L;
    for (size_t h = 0; h < L; h += H) {
        Half s[T][NB];
#pragma GCC unroll 4
        for (size_t i = 0; i < T; ++i)
#pragma GCC unroll 4
            for (size_t j = 0; j < NB; ++j) s[i][j] = load_half(acc + (i * T + j) * L + h);
        for (size_t r = h; r < whole; r += L) {
            if (h == 0) __builtin_prefetch(fetch + r, 0, 2);
            // One side's values at a time: T * T sums, T values and one more
            // fit the 16 registers.
            Half va[T];
#pragma GCC unroll 4
            for (size_t i = 0; i < T; ++i) va[i] = load_half(a[i] + r);
#pragma GCC unroll 4
            for (size_t j = 0; j < NB; ++j) {
                const Half vb = Diagonal ? va[j] : load_half(b[j] + r);
#pragma GCC unroll 4
                for (size_t i = 0; i < T; ++i)
                    if (!Diagonal || i <= j) s[i][j] += va[i] * vb;
            }
        }
        if (whole + h < k) {
            // This half of the last rows, zero-padded.
            double ta[T][H] = {}, tb[T][H] = {};
            const size_t first = whole + h;
            padded_rows<NB>(a, b, first, std::min(H, k - first), ta, tb);
            for (size_t i = 0; i < T; ++i)
                for (size_t j = 0; j < NB; ++j)
                    if (!Diagonal || i <= j) s[i][j] += load_half(ta[i]) * load_half(tb[j]);
        }
#pragma GCC unroll 4
        for (size_t i = 0; i < T; ++i)
#pragma GCC unroll 4
            for (size_t j = 0; j < NB; ++j)
                std::memcpy(acc + (i * T + j) * L + h, &s[i][j], sizeof(Half));
    }
    // The line of the column's last value: where the column does not
    // start on a line, the loop above leaves it out.
    __builtin_prefetch(fetch + k - 1, 0, 2);
}
#else
// Products of the columns a[0..T) with b[0..NB) over rows [0, k), added into
// the T*T lane-wise sums at acc (row-major by a). On the diagonal (a == b)
// only the products with i <= j are formed; the others stay zero, as do
// those with the padding columns b[NB..T).
template <bool Diagonal, size_t NB>
void tile(const double* const* a, const double* const* b, size_t k, double* acc,
          const double* fetch) {
    Lanes s[T][NB];
#pragma GCC unroll 4
    for (size_t i = 0; i < T; ++i)
#pragma GCC unroll 4
        for (size_t j = 0; j < NB; ++j) s[i][j] = load(acc + (i * T + j) * L);
    const size_t whole = k - k % L;
    for (size_t r = 0; r < whole; r += L) {
        // One line of fetch per group of rows: a column of the next block
        // reaches L2 while this tile's arithmetic runs.
        __builtin_prefetch(fetch + r, 0, 2);
        Lanes va[T], vb[NB];
#pragma GCC unroll 4
        for (size_t i = 0; i < T; ++i) va[i] = load(a[i] + r);
#pragma GCC unroll 4
        for (size_t j = 0; j < NB; ++j) vb[j] = Diagonal ? va[j] : load(b[j] + r);
#pragma GCC unroll 4
        for (size_t i = 0; i < T; ++i)
#pragma GCC unroll 4
            for (size_t j = 0; j < NB; ++j)
                if (!Diagonal || i <= j) s[i][j] += va[i] * vb[j];
    }
    // The line of the column's last value: where the column does not
    // start on a line, the loop above leaves it out.
    __builtin_prefetch(fetch + k - 1, 0, 2);
    if (whole != k) {
        // The last rows, zero-padded to a whole group of lanes.
        double ta[T][L] = {}, tb[T][L] = {};
        padded_rows<NB>(a, b, whole, k - whole, ta, tb);
        for (size_t i = 0; i < T; ++i)
            for (size_t j = 0; j < NB; ++j)
                if (!Diagonal || i <= j) s[i][j] += load(ta[i]) * load(tb[j]);
    }
#pragma GCC unroll 4
    for (size_t i = 0; i < T; ++i)
#pragma GCC unroll 4
        for (size_t j = 0; j < NB; ++j) store(acc + (i * T + j) * L, s[i][j]);
}

#endif

// The tile with its first nb <= T columns of b real, the rest padding whose
// products are left out (their sums stay zero).
template <bool Diagonal, size_t NB = T>
void tile_upto(size_t nb, const double* const* a, const double* const* b, size_t k, double* acc,
               const double* fetch) {
    if constexpr (NB > 1) {
        if (nb < NB) return tile_upto<Diagonal, NB - 1>(nb, a, b, k, acc, fetch);
    }
    tile<Diagonal, NB>(a, b, k, acc, fetch);
}

size_t tile_count(size_t q) {
    const size_t t = gram_padded(q) / T;
    return t * (t + 1) / 2;
}

}  // namespace

size_t gram_accumulator_size(size_t q) {
    return tile_count(q) * T * T * L;
}

void gram_accumulate(const double* const* cols, size_t q, size_t k, double* acc,
                     const double* const* next) {
    const size_t tiles = gram_padded(q) / T;
    // Tiles row by row: the T columns of a tile row are read from L1 while
    // the other side walks the block in L2. The tiles fetch the q columns
    // of the next block (of at most k rows), one column per tile, spread
    // evenly over the tiles so that few lines are in flight at a time: the
    // columns lie far apart in memory, too many short streams for the
    // hardware prefetcher.
    const size_t count = tiles * (tiles + 1) / 2;
    size_t t = 0, u = 0;
    const double* spare = cols[0];
    auto fetch = [&] {
        const size_t tile = u++;
        return next && t < q && tile >= t * count / q ? next[t++] : spare;
    };
    // Columns of the last tile that are not padding.
    const size_t last = q - (tiles - 1) * T;
    for (size_t I = 0; I < tiles; ++I) {
        const double* const* a = cols + I * T;
        tile_upto<true>(I + 1 < tiles ? T : last, a, a, k, acc, fetch());
        acc += T * T * L;
        for (size_t J = I + 1; J < tiles; ++J) {
            tile_upto<false>(J + 1 < tiles ? T : last, a, cols + J * T, k, acc, fetch());
            acc += T * T * L;
        }
    }
}

void gram_reduce(const double* acc, size_t q, double* G, size_t ldg) {
    const size_t tiles = gram_padded(q) / T;
    for (size_t I = 0; I < tiles; ++I) {
        for (size_t J = I; J < tiles; ++J) {
            for (size_t i = 0; i < T; ++i) {
                for (size_t j = 0; j < T; ++j) {
                    const size_t row = I * T + i, col = J * T + j;
                    const double* l = acc + (i * T + j) * L;
                    if (row < q && col < q && row <= col) G[col * ldg + row] += sum_lanes(l);
                }
            }
            acc += T * T * L;
        }
    }
}

}  // namespace quorbin
