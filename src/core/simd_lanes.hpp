#pragma once
// Eight doubles handled as one value, the lane group every vector kernel
// works in: one register with AVX-512, two with AVX2, four with SSE2.
//
// Kernels keep one partial sum (or one sample) per lane and give every lane
// the same operations in the same order on every instruction set; when the
// lane of a value is its row modulo eight, the rounding also does not depend
// on where the data lie in memory. The lanes of a sum are added in one fixed
// order, sum_lanes's.
//
// Narrower targets hold a group as two AVX (or four SSE) registers, written
// out part by part: the compiler's own lowering of an 8-double vector type to
// such targets goes lane by lane through memory for broadcasts, comparisons
// and selections, which made every kernel scalar.
#include <cstddef>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace quorbin {

constexpr std::size_t kLaneCount = 8;

// Lanes per machine register, and lane groups a kernel's register tile may
// keep live at once (32 registers of 8 doubles with AVX-512, 16 of 4 or 2
// otherwise).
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
constexpr std::size_t kLaneParts = kLaneCount / kRegisterLanes;

#if defined(__AVX512F__)

typedef double Lanes __attribute__((vector_size(kLaneCount * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(kLaneCount * sizeof(long long))));
typedef float Floats __attribute__((vector_size(kLaneCount * sizeof(float))));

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
inline Lanes operator*(double s, const Lanes& a) {
    return splat(s) * a;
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

static_assert(sizeof(Lanes) == kLaneCount * sizeof(double), "a lane group is 8 doubles");
static_assert(sizeof(Floats) == kLaneCount * sizeof(float), "8 floats, no padding");

// The 8 values at p (any alignment) as one group, loaded part by part on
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

inline void store_lanes(double* p, const Lanes& v) {
#if defined(__AVX512F__)
    std::memcpy(p, &v, sizeof v);
#else
    for (std::size_t q = 0; q < kLaneParts; ++q)
        std::memcpy(p + q * kRegisterLanes, &v.part[q], sizeof(LanePart));
#endif
}

// The lanes of a sum added in the one fixed order of every reduction:
// ((0+1)+(2+3))+((4+5)+(6+7)).
inline double sum_lanes(const double* l) {
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}
inline double sum_lanes(const Lanes& v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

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
    for (std::size_t e = 0; e < kLaneCount; ++e) bits |= (mask[e] != 0 ? 1u : 0u) << e;
    return bits;
#endif
}

// The mask with lane e set where bit e of bits is.
inline LaneMask mask_of_bits(unsigned bits) {
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    return reinterpret_cast<LaneMask>(_mm512_movm_epi64(static_cast<__mmask8>(bits)));
#else
    LaneMask r;
    for (std::size_t e = 0; e < kLaneCount; ++e) r[e] = (bits >> e) & 1u ? -1 : 0;
    return r;
#endif
}

// True where lane e of the mask is set.
inline bool lane(const LaneMask& mask, std::size_t e) {
    return mask[e] != 0;
}

}  // namespace quorbin
