#pragma once
// Eight doubles handled as one value: a single register with AVX-512, two
// with AVX2, four with SSE2. Kernels that keep one partial sum per lane get
// the same rounding on every instruction set, and, when the lane of a value
// is its row modulo eight, wherever the data lie in memory.
#include <cstddef>
#include <cstring>

namespace quorbin {

constexpr std::size_t kLaneCount = 8;

#if defined(__GNUC__)
typedef double Lanes __attribute__((vector_size(kLaneCount * sizeof(double))));
#else
// Compilers without vector types: the same lanes, one double at a time.
struct Lanes {
    double v[kLaneCount];
    double operator[](std::size_t l) const { return v[l]; }
    Lanes& operator+=(const Lanes& o) {
        for (std::size_t l = 0; l < kLaneCount; ++l) v[l] += o.v[l];
        return *this;
    }
    friend Lanes operator+(Lanes a, const Lanes& b) { return a += b; }
    friend Lanes operator-(const Lanes& a, const Lanes& b) {
        Lanes d;
        for (std::size_t l = 0; l < kLaneCount; ++l) d.v[l] = a.v[l] - b.v[l];
        return d;
    }
    friend Lanes operator*(const Lanes& a, const Lanes& b) {
        Lanes p;
        for (std::size_t l = 0; l < kLaneCount; ++l) p.v[l] = a.v[l] * b.v[l];
        return p;
    }
    friend Lanes operator*(double s, const Lanes& b) {
        Lanes p;
        for (std::size_t l = 0; l < kLaneCount; ++l) p.v[l] = s * b.v[l];
        return p;
    }
};
#endif

inline Lanes load_lanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double* p, const Lanes& v) {
    std::memcpy(p, &v, sizeof v);
}

// The lanes added in one fixed order (halves, then quarters, then pairs).
inline double sum_lanes(const Lanes& v) {
    return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

}  // namespace quorbin
