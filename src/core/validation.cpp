/*
 * Turns failed preconditions into exceptions, so that callers can run the checks before they
 * allocate or index. The size and finiteness checks hand a failure to a separate throwing
 * function. The allocation check compares an overflow-tested byte count with the physical memory,
 * queried afresh on each call. No state is kept between calls.
 */
#include "core/validation.hpp"

#include <limits>
#include <stdexcept>

#include <unistd.h>

#include "core/matrix_utils.hpp"

namespace quorbin {

void check_input_sizes(std::size_t x_size, std::size_t y_size, std::size_t n, std::size_t m) {
    std::size_t expected = 0;
    // The overflow test comes first because a wrapped product could match: with 64-bit sizes, n =
    // 2^63 and m = 2 wrap to 0, the size of an empty X.
    if (__builtin_mul_overflow(n, m, &expected) || x_size != expected || y_size != n)
        size_mismatch();
}

void size_mismatch() {
    throw std::invalid_argument("Input size does not match dimensions");
}

void check_matrix_size(std::size_t x_size, std::size_t n, std::size_t m) {
    // Passing n as y_size makes the y comparison hold trivially, leaving only the test on X.
    check_input_sizes(x_size, n, n, m);
}

void check_finite(const double* values, std::size_t count) {
    if (!all_finite(values, count)) non_finite_input();
}

void non_finite_input() {
    throw std::invalid_argument("Input contains NaN or infinity");
}

void check_feature_count(std::size_t m, std::size_t expected) {
    if (m != expected)
        throw std::invalid_argument("Feature dimension does not match the trained model");
}

void check_fitted(bool fitted, const char* operation) {
    if (!fitted) throw std::invalid_argument(std::string(operation) + ": the model is not fitted");
}

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    std::size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::length_error(std::string(what) + ": size " + std::to_string(a) + " x " +
                                std::to_string(b) + " overflows");
    return r;
}

std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0;
    const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page);
    // Dividing tests for overflow without causing it; the saturated result then acts as a limit
    // that no byte count exceeds.
    if (p > std::numeric_limits<std::size_t>::max() / s)
        return std::numeric_limits<std::size_t>::max();
    return p * s;
}

void check_allocation(std::size_t count, std::size_t elem_size, const char* what) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, elem_size, &bytes))
        throw AllocationTooLarge(std::string(what) + ": the requested size overflows");
    const std::size_t limit = physical_memory_bytes();
    // With the memory unknown (0), only overflow is refused; a request exactly equal to the limit
    // passes.
    if (limit != 0 && bytes > limit) {
        throw AllocationTooLarge(std::string(what) + " needs " +
                                 std::to_string(bytes / (1024.0 * 1024.0 * 1024.0)).substr(0, 6) +
                                 " GiB, more than the machine's " +
                                 std::to_string(limit / (1024.0 * 1024.0 * 1024.0)).substr(0, 6) +
                                 " GiB of memory");
    }
}

}  // namespace quorbin
