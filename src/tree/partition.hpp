#pragma once
// Stable two-way partition of a node's samples by a threshold on one
// feature: a sample goes left when threshold >= its value (so a NaN value
// goes right). Both sides keep the order of the node's list.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorbin {

class NodePartition {
public:
    // Reorders idx[0..count) in place so that the left samples come first;
    // returns how many there are. Uses a scratch buffer kept between calls.
    std::size_t split(const double* column, double threshold, std::int32_t* idx, std::size_t count);

    // Appends the left samples of idx[0..count) to `left` and the others to
    // `right`.
    static void split_into(const double* column, double threshold, const std::int32_t* idx,
                           std::size_t count, std::vector<std::int32_t>& left,
                           std::vector<std::int32_t>& right);

private:
    std::vector<std::int32_t> scratch;
};

}  // namespace quorbin
