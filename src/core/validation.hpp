#pragma once
// Checks shared by every estimator: one function and one message per
// condition. Each throws std::invalid_argument (a Python ValueError) unless
// stated otherwise.
#include <cstddef>
#include <new>
#include <string>

namespace quorbin {

// X holds n*m values and y n values: "Input size does not match dimensions".
void check_input_sizes(std::size_t x_size, std::size_t y_size, std::size_t n, std::size_t m);

// X holds n*m values: "Input size does not match dimensions".
void check_matrix_size(std::size_t x_size, std::size_t n, std::size_t m);
// Throws the size-mismatch error above unconditionally.
[[noreturn]] void size_mismatch();

// "Input contains NaN or infinity" when any of the count values is not finite.
void check_finite(const double* values, std::size_t count);
// Throws that error unconditionally (for callers that test blocks themselves).
[[noreturn]] void non_finite_input();

// "Feature dimension does not match the trained model".
void check_feature_count(std::size_t m, std::size_t expected);

// "<operation>: the model is not fitted" when fitted is false.
void check_fitted(bool fitted, const char* operation);

// a*b, or std::length_error "<what>: size a x b overflows" when the product
// does not fit in std::size_t. Use for every product of sizes that is
// allocated or indexed.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what);

// An allocation larger than the machine can hold: reaches Python as
// MemoryError with its message.
class AllocationTooLarge : public std::bad_alloc {
public:
    explicit AllocationTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Physical memory of the machine in bytes (0 when unknown).
std::size_t physical_memory_bytes();

// Guards an allocation that grows faster than the input (n^2, m^2, n*C):
// count elements of elem_size bytes; throws AllocationTooLarge naming the
// size when the product overflows or exceeds the machine's physical memory.
void check_allocation(std::size_t count, std::size_t elem_size, const char* what);

}  // namespace quorbin
