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
    // The same with the node's values already gathered (values[k] is the
    // value of idx[k]), moving weights[k] and labels[k] along with idx[k].
    std::size_t split_gathered(const double* values, double threshold, std::int32_t* idx,
                               std::int32_t* weights, std::int32_t* labels, std::size_t count);
    std::size_t split_gathered(const double* values, double threshold, std::int32_t* idx,
                               double* weights, std::int32_t* labels, std::size_t count);

    // Appends the left samples of idx[0..count) to `left` and the others to
    // `right`.
    static void split_into(const double* column, double threshold, const std::int32_t* idx,
                           std::size_t count, std::vector<std::int32_t>& left,
                           std::vector<std::int32_t>& right);

private:
    template <class W>
    std::size_t split_moving(const double* values, double threshold, std::int32_t* idx, W* weights,
                             std::int32_t* labels, std::size_t count,
                             std::vector<W>& weight_scratch);

    std::vector<std::int32_t> scratch;
    std::vector<double> scratch_real_weights;
    std::vector<std::int32_t> scratch_weights;
    std::vector<std::int32_t> scratch_labels;
};

}  // namespace quorbin
