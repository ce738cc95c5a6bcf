#pragma once
// Eight doubles handled as one value: a single register with AVX-512, two
// with AVX2, four with SSE2. Kernels that keep one partial sum per lane get
// the same rounding on every instruction set, and, when the lane of a value
// is its row modulo eight, wherever the data lie in memory.
#include <cstddef>
#include <cstring>

namespace quorbin {

constexpr std::size_t kLaneCount = 8;

// Whether a lane group fits one of 32 vector registers (AVX-512). Without
// it a group takes two or four of 16, and kernels keep fewer of them live.
#if defined(__AVX512F__)
constexpr bool kWideRegisters = true;
#else
constexpr bool kWideRegisters = false;
#endif

#if defined(__GNUC__) && defined(__AVX512F__)
typedef double Lanes __attribute__((vector_size(kLaneCount * sizeof(double))));
#else
// Narrower registers: the group as two (AVX) or four (SSE2) native vectors,
// or as eight doubles on compilers without vector types. A vector type
// wider than the registers would be split by the compiler through memory.
#if defined(__GNUC__) && defined(__AVX__)
typedef double LanePart __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t kPartWidth = 4;
#elif defined(__GNUC__)
typedef double LanePart __attribute__((vector_size(2 * sizeof(double))));
constexpr std::size_t kPartWidth = 2;
#else
typedef double LanePart;
constexpr std::size_t kPartWidth = 1;
#endif
struct Lanes {
    static constexpr std::size_t kParts = kLaneCount / kPartWidth;
    LanePart part[kParts];

    double operator[](std::size_t l) const {
#if defined(__GNUC__)
        return part[l / kPartWidth][l % kPartWidth];
#else
        return part[l];
#endif
    }
    Lanes& operator+=(const Lanes& o) {
        for (std::size_t k = 0; k < kParts; ++k) part[k] += o.part[k];
        return *this;
    }
    friend Lanes operator+(Lanes a, const Lanes& b) {
        return a += b;
    }
    friend Lanes operator-(Lanes a, const Lanes& b) {
        for (std::size_t k = 0; k < kParts; ++k) a.part[k] -= b.part[k];
        return a;
    }
    friend Lanes operator*(Lanes a, const Lanes& b) {
        for (std::size_t k = 0; k < kParts; ++k) a.part[k] *= b.part[k];
        return a;
    }
    friend Lanes operator*(double s, Lanes b) {
        for (std::size_t k = 0; k < kParts; ++k) b.part[k] *= s;
        return b;
    }
};
#endif

inline Lanes load_lanes(const double* p) {
    Lanes v;
#if defined(__GNUC__) && defined(__AVX512F__)
    std::memcpy(&v, p, sizeof v);
#else
    // Part by part, so that each is one register load.
    for (std::size_t k = 0; k < Lanes::kParts; ++k)
        std::memcpy(&v.part[k], p + k * kPartWidth, sizeof(LanePart));
#endif
    return v;
}

inline void store_lanes(double* p, const Lanes& v) {
#if defined(__GNUC__) && defined(__AVX512F__)
    std::memcpy(p, &v, sizeof v);
#else
    for (std::size_t k = 0; k < Lanes::kParts; ++k)
        std::memcpy(p + k * kPartWidth, &v.part[k], sizeof(LanePart));
#endif
}

// The lanes added in one fixed order (halves, then quarters, then pairs).
inline double sum_lanes(const Lanes& v) {
    return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

}  // namespace quorbin
