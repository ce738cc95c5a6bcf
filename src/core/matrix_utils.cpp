/*
 * Checks sizes, fills large column buffers and reduces arrays in a fixed rounding order. Sizes
 * that do not fit throw before a cast to int could drop bits. New storage is reserved and advised
 * while the vector is still empty, then written, because the huge page advice has to come before
 * the first touch. The whole-array finite test runs the serial bit test on parallel chunks.
 */
#include "core/matrix_utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/parallel.hpp"
#include "core/simd_lanes.hpp"

namespace quorbin {

void check_int32_sizes(unsigned long n, unsigned long m, unsigned long extra_cols) {
    constexpr unsigned long limit = static_cast<unsigned long>(std::numeric_limits<int>::max());
    const unsigned long cols = m + extra_cols;
    // The test cols < m catches an unsigned sum that wrapped round. Dividing the limit avoids
    // forming n * cols, which could itself overflow: with cols = 51, n may be at most 2147483647 /
    // 51 = 42107522.
    if (n > limit || m > limit || cols > limit || cols < m || (cols != 0 && n > limit / cols)) {
        throw std::invalid_argument("Input dimensions are too large: " + std::to_string(n) + " x " +
                                    std::to_string(m) +
                                    " exceeds the 32-bit range of the linear algebra routines");
    }
}

int blas_int(std::size_t count) {
    check_int32_sizes(count, 1, 0);
    return static_cast<int>(count);
}

void reserve_large(std::vector<double>& v, std::size_t count) {
    v.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t(2) << 20;
    const std::size_t bytes = count * sizeof(double);
    if (v.empty() && bytes >= 2 * huge) {
        // Only whole 2 MiB pages inside the buffer are advised.
        const auto start = reinterpret_cast<std::uintptr_t>(v.data());
        // Rounds the start up and the end down to 2 MiB: 8 MiB starting at address 3 MiB gives 4
        // to 10 MiB, three whole pages.
        const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
        const std::uintptr_t last = (start + bytes) & ~(huge - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

std::vector<double> copy_to_vector(const double* src, std::size_t count) {
    std::vector<double> v;
    reserve_large(v, count);
    // Fits the capacity just reserved, so nothing reallocates and the advised pages are the ones
    // filled.
    v.assign(src, src + count);
    return v;
}

void copy_columns(const double* X, std::size_t n, std::size_t m, double* dst,
                  std::size_t min_parallel_cols) {
    if (n == 0 || m == 0) return;
    auto copy_one = [=](std::size_t j) { std::memcpy(dst + j * n, X + j * n, n * sizeof(double)); };
    if (m >= min_parallel_cols && m > 1) {
        parallel_ranges(m, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j != end; ++j) copy_one(j);
        });
    } else {
        for (std::size_t j = 0; j < m; ++j) copy_one(j);
    }
}

void augment_with_bias(const double* X, std::size_t n, std::size_t m, std::vector<double>& out,
                       std::size_t min_parallel_cols) {
    // Dropping the old storage first leaves the vector empty, which reserve_large needs before it
    // advises, and spares copying values that are overwritten anyway.
    if (out.capacity() < n * (m + 1)) {
        out.clear();
        out.shrink_to_fit();
        reserve_large(out, n * (m + 1));
    }
    out.resize(n * (m + 1));
    copy_columns(X, n, m, out.data(), min_parallel_cols);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n * m), out.end(), 1.0);
}

bool block_all_finite(const double* values, std::size_t count) {
    // A value is NaN or infinite exactly when all its exponent bits are set.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        // Flags are gathered without an early exit, which keeps the loop free of branches.
        bad |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    }
    return bad == 0;
}

namespace {

constexpr std::size_t kLanes = kLaneCount;

}  // namespace

double ordered_sum(const double* v, std::size_t count) {
    double acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += v[i + l];
    // Here i is a multiple of 8, so restarting at lane 0 keeps each value in lane i modulo 8: with
    // count 10, v[8] and v[9] join lanes 0 and 1.
    for (std::size_t l = 0; i < count; ++i, ++l) acc[l] += v[i];
    return sum_lanes(acc);
}

double ordered_dot(const double* a, const double* b, std::size_t count) {
    double acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += a[i + l] * b[i + l];
    for (std::size_t l = 0; i < count; ++i, ++l) acc[l] += a[i] * b[i];
    return sum_lanes(acc);
}

bool all_finite(const double* values, std::size_t count) {
    return parallel_sum(
        count, std::size_t(1) << 16, true,
        [=](std::size_t begin, std::size_t end, bool ok) {
            // A chunk that inherits a false partial skips its scan; an empty array counts as
            // finite.
            return ok && block_all_finite(values + begin, end - begin);
        },
        [](bool a, bool b) { return a && b; });
}

}  // namespace quorbin
