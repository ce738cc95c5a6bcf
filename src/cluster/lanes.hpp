#pragma once
// Vector types of the k-means kernels, and the rounding margin of squared
// distances taken by inner products.
//
// The kernels keep one sample per lane, 8 doubles per vector: one register
// with AVX-512. Narrower targets hold a vector as two AVX (or four SSE)
// registers, written out part by part: the compiler's own lowering of an
// 8-double vector type to such targets goes lane by lane through memory for
// broadcasts, comparisons and selections, which made every kernel scalar.
// Each lane gets the same operations in the same order on every target.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace quorbin {
namespace kmeans_ops {

constexpr std::size_t kLanes = 8;
// Lanes per machine register, and vectors of 8 lanes that the kernels'
// register tiles may keep live at once (32 registers of 8 doubles with
// AVX-512, 16 of 4 or 2 otherwise).
#if defined(__AVX512F__)
constexpr std::size_t kRegisterLanes = 8;
constexpr std::size_t kLiveVectors = 24;
#elif defined(__AVX__)
constexpr std::size_t kRegisterLanes = 4;
constexpr std::size_t kLiveVectors = 4;
#else
constexpr std::size_t kRegisterLanes = 2;
constexpr std::size_t kLiveVectors = 4;
#endif

#if defined(__AVX512F__)

typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(kLanes * sizeof(long long))));
typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));

inline Lanes splat(double s) {
    return Lanes{} + s;
}
// Lane by lane: a where the mask is set, else b (the mask as a comparison
// gives it, of long or long long lanes).
template <class Mask>
inline Lanes select(const Mask& mask, const Lanes& a, const Lanes& b) {
    return mask ? a : b;
}
inline Lanes widen(const Floats& f) {
    return __builtin_convertvector(f, Lanes);
}
inline Floats narrow(const Lanes& d) {
    return __builtin_convertvector(d, Floats);
}

#else

constexpr std::size_t kLaneParts = kLanes / kRegisterLanes;
typedef double LanePart __attribute__((vector_size(kRegisterLanes * sizeof(double))));
typedef long long MaskPart __attribute__((vector_size(kRegisterLanes * sizeof(long long))));
typedef float FloatPart __attribute__((vector_size(kRegisterLanes * sizeof(float))));

// Element access through the element type, which vector types may alias.
#define QUORBIN_LANE_PARTS(Self, Part, Elem)                                              \
    Part part[kLaneParts];                                                                \
    Elem operator[](std::size_t e) const {                                                \
        return part[e / kRegisterLanes][e % kRegisterLanes];                              \
    }                                                                                     \
    Elem& operator[](std::size_t e) {                                                     \
        return reinterpret_cast<Elem*>(part)[e];                                          \
    }                                                                                     \
    template <class F>                                                                    \
    friend Self each(const Self& a, const Self& b, F f) {                                 \
        Self r;                                                                           \
        for (std::size_t q = 0; q < kLaneParts; ++q) r.part[q] = f(a.part[q], b.part[q]); \
        return r;                                                                         \
    }

struct LaneMask {
    QUORBIN_LANE_PARTS(LaneMask, MaskPart, long long)
    friend LaneMask operator&(const LaneMask& a, const LaneMask& b) {
        return each(a, b, [](MaskPart x, MaskPart y) { return x & y; });
    }
    friend LaneMask operator|(const LaneMask& a, const LaneMask& b) {
        return each(a, b, [](MaskPart x, MaskPart y) { return x | y; });
    }
    LaneMask& operator|=(const LaneMask& b) { return *this = *this | b; }
};

struct Lanes {
    QUORBIN_LANE_PARTS(Lanes, LanePart, double)
    friend Lanes operator+(const Lanes& a, const Lanes& b) {
        return each(a, b, [](LanePart x, LanePart y) { return x + y; });
    }
    friend Lanes operator-(const Lanes& a, const Lanes& b) {
        return each(a, b, [](LanePart x, LanePart y) { return x - y; });
    }
    friend Lanes operator*(const Lanes& a, const Lanes& b) {
        return each(a, b, [](LanePart x, LanePart y) { return x * y; });
    }
    Lanes& operator+=(const Lanes& b) { return *this = *this + b; }
};

#undef QUORBIN_LANE_PARTS

inline Lanes splat(double s) {
    Lanes r;
    for (std::size_t q = 0; q < kLaneParts; ++q) r.part[q] = LanePart{} + s;
    return r;
}
inline Lanes operator+(const Lanes& a, double s) {
    return a + splat(s);
}
inline Lanes operator-(const Lanes& a, double s) {
    return a - splat(s);
}
inline Lanes operator*(const Lanes& a, double s) {
    return a * splat(s);
}

// Comparisons give all bits set where they hold (false for NaN).
#define QUORBIN_LANE_COMPARE(op)                                                         \
    inline LaneMask operator op(const Lanes& a, const Lanes& b) {                        \
        LaneMask r;                                                                      \
        for (std::size_t q = 0; q < kLaneParts; ++q) r.part[q] = a.part[q] op b.part[q]; \
        return r;                                                                        \
    }                                                                                    \
    inline LaneMask operator op(const Lanes& a, double s) {                              \
        return a op splat(s);                                                            \
    }
QUORBIN_LANE_COMPARE(<)
QUORBIN_LANE_COMPARE(>)
QUORBIN_LANE_COMPARE(<=)
QUORBIN_LANE_COMPARE(>=)
QUORBIN_LANE_COMPARE(==)
QUORBIN_LANE_COMPARE(!=)
#undef QUORBIN_LANE_COMPARE

inline Lanes select(const LaneMask& mask, const Lanes& a, const Lanes& b) {
    Lanes r;
    for (std::size_t q = 0; q < kLaneParts; ++q) r.part[q] = mask.part[q] ? a.part[q] : b.part[q];
    return r;
}

struct Floats {
    FloatPart part[kLaneParts];
};
inline Lanes widen(const Floats& f) {
    Lanes r;
    for (std::size_t q = 0; q < kLaneParts; ++q)
        r.part[q] = __builtin_convertvector(f.part[q], LanePart);
    return r;
}
inline Floats narrow(const Lanes& d) {
    Floats r;
    for (std::size_t q = 0; q < kLaneParts; ++q)
        r.part[q] = __builtin_convertvector(d.part[q], FloatPart);
    return r;
}

#endif

// The 8 values at p (any alignment) as one vector, loaded part by part on
// narrow targets: one register load each, never a copy through memory.
inline Lanes load_lanes(const double* p) {
    Lanes v;
#if defined(__AVX512F__)
    std::memcpy(&v, p, sizeof v);
#else
    for (std::size_t q = 0; q < kLaneParts; ++q)
        std::memcpy(&v.part[q], p + q * kRegisterLanes, sizeof(LanePart));
#endif
    return v;
}

static_assert(sizeof(Lanes) == kLanes * sizeof(double), "a vector is 8 doubles, no padding");
static_assert(sizeof(Floats) == kLanes * sizeof(float), "8 floats, no padding");

// Lane e of the mask as bit e.
inline unsigned lane_bits(const LaneMask& mask) {
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    return _mm512_movepi64_mask(reinterpret_cast<__m512i>(mask));
#elif !defined(__AVX512F__) && defined(__AVX__)
    unsigned bits = 0;
    for (std::size_t q = 0; q < kLaneParts; ++q)
        bits |= static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(mask.part[q])))
                << (q * kRegisterLanes);
    return bits;
#else
    unsigned bits = 0;
    for (std::size_t e = 0; e < kLanes; ++e) bits |= (mask[e] != 0 ? 1u : 0u) << e;
    return bits;
#endif
}

// The mask with lane e set where bit e of bits is.
inline LaneMask mask_of_bits(unsigned bits) {
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    return reinterpret_cast<LaneMask>(_mm512_movm_epi64(static_cast<__mmask8>(bits)));
#else
    LaneMask r;
    for (std::size_t e = 0; e < kLanes; ++e) r[e] = (bits >> e) & 1u ? -1 : 0;
    return r;
#endif
}

// The searches first rank the centroids by |c|^2 - 2 x.c, the squared
// distance less |x|^2: one multiply-add per coordinate instead of a
// subtraction and a multiply-add. Against the squared distance as the sum
// of (x - c)^2 (the value every search is defined by), that form is off by
// less than (3m + 3) u F, F = (|x| + max |c|)^2 and u the unit roundoff,
// however the sums are grouped. Twice that margin plus an absolute term for
// flushed underflows separates two centroids safely: a centroid ranked
// further than the margin below the best one cannot be the nearest, or tie
// with it, by the sums of squares. Searches that cannot rule out a tie that
// way recompute the sample by those sums.
inline Lanes product_margin(const Lanes& xx, double reach, std::size_t m) {
    const double factor = (8.0 * static_cast<double>(m) + 16.0) * 0x1p-53;
    const double floor = (4.0 * static_cast<double>(m) + 8.0) * DBL_MIN;
    Lanes root;
    for (std::size_t e = 0; e < kLanes; ++e) root[e] = std::sqrt(xx[e]);
    const Lanes span = root + reach;
    return span * span * factor + floor;
}

// True where lane e of the mask is set.
inline bool lane(const LaneMask& mask, std::size_t e) {
    return mask[e] != 0;
}

}  // namespace kmeans_ops
}  // namespace quorbin
