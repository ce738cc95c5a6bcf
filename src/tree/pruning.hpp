#pragma once
// Minimal cost-complexity pruning (L. Breiman, J. H. Friedman, R. A. Olshen,
// C. J. Stone, "Classification and Regression Trees", Wadsworth, 1984,
// ch. 3.3): the cost of a subtree is the sum over its leaves of the leaf's
// impurity weighted by its share of the root's weight, plus alpha per leaf.
// Weakest-link pruning repeatedly collapses the internal node t of least
// effective alpha (R(t) - R(branch t)) / (leaves(t) - 1), the first in node
// order among equal ones, until that alpha exceeds the chosen one or only
// the root is left.
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/decision_tree.hpp"

namespace quorbin {

// Runs weakest-link pruning over the pre-order node records (children and
// weights as grown; a tree without weights, all zero, is weighed by sample
// counts), each impurity multiplied by impurity_scale. Stops before a
// collapse whose effective alpha exceeds ccp_alpha (infinity: prunes down to
// the root). Returns, per node, whether it is a leaf of the pruned tree;
// nodes below a collapsed node are marked removed by in_subtree (0). When
// alphas and impurities are given they receive the path: (0, cost of the
// grown tree), then (alpha, total leaf cost after the collapse) per collapse.
// With poll set it checks for an interrupt as it goes.
void cost_complexity_prune(const std::vector<TreeNode>& nodes, double impurity_scale,
                           double ccp_alpha, std::vector<char>& in_subtree,
                           std::vector<char>& is_leaf, std::vector<double>* alphas = nullptr,
                           std::vector<double>* impurities = nullptr, bool poll = false);

// The pre-order records of the tree that keeps the nodes marked in_subtree,
// with the nodes marked is_leaf turned into leaves (their records must carry
// their class distribution and class).
std::vector<TreeNode> pruned_records(const std::vector<TreeNode>& nodes,
                                     const std::vector<char>& in_subtree,
                                     const std::vector<char>& is_leaf);

}  // namespace quorbin
