/*
 * Splits a node's sample list by one threshold in a single forward pass: left entries are
 * compacted in place while right entries wait in a scratch buffer, then are copied behind them.
 * The gathered overloads share one template and differ only in the weight type and its buffer. The
 * static variant appends to two caller vectors and needs no scratch. The buffers are members that
 * calls overwrite, so one object must not serve two threads at once.
 */
#include "tree/partition.hpp"

#include <algorithm>

namespace quorbin {

std::size_t NodePartition::split(const double* column, double threshold, std::int32_t* idx,
                                 std::size_t count) {
    // Sized for the worst case, in which every sample goes right; the buffer grows but never
    // shrinks.
    if (scratch.size() < count) scratch.resize(count);
    std::size_t n_left = 0, n_right = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t i = idx[k];
        if (threshold >= column[i])
            idx[n_left++] = i;  // n_left <= k: never overwrites an unread entry
        else
            scratch[n_right++] = i;
    }
    // With column values 5, 1, 7, 2 for samples 0 to 3 and threshold 2, idx becomes 1, 3, 0, 2 and
    // the result is 2.
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n_right),
              idx + n_left);
    return n_left;
}

std::size_t NodePartition::split_gathered(const double* values, double threshold, std::int32_t* idx,
                                          std::int32_t* weights, std::int32_t* labels,
                                          std::size_t count) {
    return split_moving(values, threshold, idx, weights, labels, count, scratch_weights);
}

std::size_t NodePartition::split_gathered(const double* values, double threshold, std::int32_t* idx,
                                          double* weights, std::int32_t* labels,
                                          std::size_t count) {
    return split_moving(values, threshold, idx, weights, labels, count, scratch_real_weights);
}

template <class W>
std::size_t NodePartition::split_moving(const double* values, double threshold, std::int32_t* idx,
                                        W* weights, std::int32_t* labels, std::size_t count,
                                        std::vector<W>& weight_scratch) {
    if (scratch.size() < count) scratch.resize(count);
    // Each buffer is checked by itself, since split grows only scratch and each weight type has
    // its own buffer.
    if (weight_scratch.size() < count) weight_scratch.resize(count);
    if (scratch_labels.size() < count) scratch_labels.resize(count);
    std::size_t n_left = 0, n_right = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t i = idx[k], l = labels[k];
        const W w = weights[k];
        // Values are read by position k, not by sample number as in split. They are not reordered,
        // so afterwards values[k] need not belong to idx[k].
        if (threshold >= values[k]) {
            // n_left <= k: never overwrites an unread entry
            idx[n_left] = i;
            weights[n_left] = w;
            // The index advances only on the last of the three writes, so sample, weight and label
            // land in the same slot.
            labels[n_left++] = l;
        } else {
            scratch[n_right] = i;
            weight_scratch[n_right] = w;
            scratch_labels[n_right++] = l;
        }
    }
    const auto right = static_cast<std::ptrdiff_t>(n_right);
    std::copy(scratch.begin(), scratch.begin() + right, idx + n_left);
    std::copy(weight_scratch.begin(), weight_scratch.begin() + right, weights + n_left);
    std::copy(scratch_labels.begin(), scratch_labels.begin() + right, labels + n_left);
    return n_left;
}

// Existing contents of left and right are kept. Neither may own the memory behind idx, because
// push_back can reallocate it.
void NodePartition::split_into(const double* column, double threshold, const std::int32_t* idx,
                               std::size_t count, std::vector<std::int32_t>& left,
                               std::vector<std::int32_t>& right) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t i = idx[k];
        (threshold >= column[i] ? left : right).push_back(i);
    }
}

}  // namespace quorbin
