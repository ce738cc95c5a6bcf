#pragma once
// Kernel rows on demand, for the dual solvers. A row K(x_i, .) over all n
// training samples is computed by a row function and kept in a cache bounded
// in bytes; when the cache is full the least recently used row is dropped.
// Memory: at most max(2, budget / (8 n)) rows of n doubles, plus O(n) of
// bookkeeping; no n x n table.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorbin {

// Read access to kernel rows: row(i) points at n values K(x_i, x_l), valid
// until the next call that may compute a row, except that the row returned
// by the previous call also stays valid (so two rows can be read together).
class KernelRows {
public:
    virtual ~KernelRows() = default;
    virtual const double* row(std::size_t i) = 0;
};

class KernelCache : public KernelRows {
public:
    using RowFunction = std::function<void(std::size_t, double*)>;

    // budget_bytes: memory for cached rows; at least two rows are kept
    // whatever the budget.
    KernelCache(std::size_t n, std::size_t budget_bytes, RowFunction compute);

    const double* row(std::size_t i) override;

    std::size_t capacity_rows() const { return capacity_; }
    std::size_t computed_rows() const { return computed_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    void unlink(std::size_t slot);
    void push_front(std::size_t slot);

    std::size_t n_;
    std::size_t capacity_;
    RowFunction compute_;
    std::vector<std::unique_ptr<double[]>> slots_;  // allocated as needed
    std::vector<std::size_t> slot_of_row_;          // kNone when not cached
    std::vector<std::size_t> row_of_slot_;
    // Doubly linked recency list of slots, most recent at head_.
    std::vector<std::size_t> prev_, next_;
    std::size_t head_ = kNone, tail_ = kNone;
    std::size_t computed_ = 0;
};

}  // namespace quorbin

#include "svm/kernel_source.hpp"

namespace quorbin {

// The dual solver's row cache (after Chang and Lin, LIBSVM, section 5.2):
// rows are addressed by position, and a row holds only the prefix of
// positions it was asked for, so while the active set is shrunk to
// [0, active_size) the rows are short and more of them fit. A longer
// request extends the row. Values are kept as float (the solver accumulates
// its gradient in double), so a budget holds twice the rows it would in
// double. Rows are dropped least recently used first when the budget
// (bytes, at least two full rows) would be exceeded.
class PositionRowCache {
public:
    PositionRowCache(KernelSource& source, std::size_t budget_bytes);
    ~PositionRowCache();
    PositionRowCache(const PositionRowCache&) = delete;
    PositionRowCache& operator=(const PositionRowCache&) = delete;

    // Row of position i with at least len valid entries. The pointer stays
    // valid until the next call but one.
    const float* row(std::size_t i, std::size_t len);
    // Positions i and j trade places (the source is swapped by the caller).
    void swap_index(std::size_t i, std::size_t j);
    // The swaps swaps[0], swaps[1], ... in that order, as many swap_index
    // calls would do them, but with one pass over each cached row instead
    // of one pass over all rows per swap.
    void swap_indices(const std::vector<std::pair<std::size_t, std::size_t>>& swaps);
    // Bytes of row storage in use.
    std::size_t used_bytes() const { return (capacity_ - free_) * sizeof(float); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Head {
        float* data = nullptr;
        std::size_t len = 0;
        std::size_t prev = kNone, next = kNone;
    };
    void unlink(std::size_t i);
    void link_back(std::size_t i);
    void drop(std::size_t i);
    void swap_heads(std::size_t i, std::size_t j);

    KernelSource& source_;
    std::vector<Head> heads_;
    std::size_t first_ = kNone, last_ = kNone;  // least and most recently used
    std::size_t capacity_;                      // floats the budget allows
    std::size_t free_;                          // floats still available
};

}  // namespace quorbin
