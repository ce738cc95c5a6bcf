/*
 * Pruning works in two stages over a flat array of nodes. The first computes each node's own cost
 * and its branch's leaf cost, then repeatedly collapses the weakest internal node, correcting only
 * its ancestors' sums, and leaves its result in two flag vectors. The second takes those flags and
 * copies the kept nodes into a new array with renumbered child links. The grown records are not
 * modified by either stage.
 */
#include "tree/pruning.hpp"

#include <cstddef>
#include <stdexcept>

#include "core/interrupt.hpp"

namespace quorbin {

void cost_complexity_prune(const std::vector<TreeNode>& nodes, double impurity_scale,
                           double ccp_alpha, std::vector<char>& in_subtree,
                           std::vector<char>& is_leaf, std::vector<double>* alphas,
                           std::vector<double>* impurities, bool poll) {
    const std::size_t N = nodes.size();
    in_subtree.assign(N, 1);
    is_leaf.assign(N, 0);
    if (alphas) alphas->clear();
    if (impurities) impurities->clear();
    if (N == 0) return;
    // The root alone decides the weighing, so costs never mix weights with sample counts.
    const bool by_weight = nodes[0].weight > 0.0;
    auto weight = [&](std::size_t p) {
        return by_weight ? nodes[p].weight : static_cast<double>(nodes[p].n_samples);
    };
    const double total = weight(0);
    std::vector<double> r_node(N), r_branch(N, 0.0);
    std::vector<std::int64_t> n_leaves(N, 0);
    std::vector<std::int32_t> parent(N, -1);
    for (std::size_t p = 0; p < N; ++p) {
        // A node holding 30 of the root's 100 samples, with impurity 0.4 and scale 1, costs 0.12.
        r_node[p] = weight(p) * (nodes[p].impurity * impurity_scale) / total;
        is_leaf[p] = nodes[p].is_leaf;
        if (!nodes[p].is_leaf) {
            parent[static_cast<std::size_t>(nodes[p].left)] = static_cast<std::int32_t>(p);
            parent[static_cast<std::size_t>(nodes[p].right)] = static_cast<std::int32_t>(p);
        }
    }
    // Each leaf's cost and count summed into all its ancestors.
    for (std::size_t p = 0; p < N; ++p) {
        if (!is_leaf[p]) continue;
        r_branch[p] = r_node[p];
        // The root's parent stays -1, which ends the walk. The leaf's own n_leaves stays 0; only
        // internal nodes hold a count.
        for (std::int32_t a = parent[p]; a >= 0; a = parent[static_cast<std::size_t>(a)]) {
            r_branch[static_cast<std::size_t>(a)] += r_node[p];
            ++n_leaves[static_cast<std::size_t>(a)];
        }
    }
    if (alphas) alphas->push_back(0.0);
    if (impurities) impurities->push_back(r_branch[0]);
    ThrottledPoll check_interrupt;
    std::vector<std::size_t> stack;
    // Candidates: the internal nodes still in the tree.
    while (!is_leaf[0]) {
        if (poll) check_interrupt();
        double effective = std::numeric_limits<double>::max();
        std::size_t weakest = 0;
        for (std::size_t p = 0; p < N; ++p) {
            if (!in_subtree[p] || is_leaf[p]) continue;
            // An internal node still has at least two leaves below it, so the divisor is at least
            // 1. Own cost 0.5, branch cost 0.2 and 4 leaves give 0.3 / 3 = 0.1.
            const double a = (r_node[p] - r_branch[p]) / static_cast<double>(n_leaves[p] - 1);
            if (a < effective) {
                effective = a;
                weakest = p;
            }
        }
        // An alpha equal to ccp_alpha still collapses.
        if (ccp_alpha < effective) break;
        // Everything below the weakest link leaves the tree.
        stack.assign(1, weakest);
        while (!stack.empty()) {
            const std::size_t p = stack.back();
            stack.pop_back();
            in_subtree[p] = 0;
            is_leaf[p] = 0;
            // The walk follows the grown tree's leaf flags, not is_leaf, so it also passes through
            // branches removed earlier and clears them again without effect.
            if (!nodes[p].is_leaf) {
                stack.push_back(static_cast<std::size_t>(nodes[p].left));
                stack.push_back(static_cast<std::size_t>(nodes[p].right));
            }
        }
        // The walk cleared the weakest node too, so its flags are set only afterwards.
        in_subtree[weakest] = 1;
        is_leaf[weakest] = 1;
        // The branch shrinks to one leaf: with 3 leaves, each ancestor loses 2. This and diff must
        // be taken before the node's own entries are overwritten.
        const std::int64_t removed = n_leaves[weakest] - 1;
        n_leaves[weakest] = 0;
        const double diff = r_node[weakest] - r_branch[weakest];
        r_branch[weakest] = r_node[weakest];
        // Correcting the ancestors keeps r_branch[0] equal to the total leaf cost of the current
        // tree, which the path records.
        for (std::int32_t a = parent[weakest]; a >= 0; a = parent[static_cast<std::size_t>(a)]) {
            n_leaves[static_cast<std::size_t>(a)] -= removed;
            r_branch[static_cast<std::size_t>(a)] += diff;
        }
        if (alphas) alphas->push_back(effective);
        if (impurities) impurities->push_back(r_branch[0]);
    }
}

std::vector<TreeNode> pruned_records(const std::vector<TreeNode>& nodes,
                                     const std::vector<char>& in_subtree,
                                     const std::vector<char>& is_leaf) {
    std::vector<TreeNode> out;
    if (nodes.empty()) return out;
    // Pre-order walk of the kept nodes, left before right; each new record
    // links itself into its parent's child slot.
    struct Item {
        // Here node indexes the grown records, while parent indexes the new ones.
        std::size_t node;
        std::int32_t parent;
        bool is_left;
    };
    std::vector<Item> stack{{0, -1, false}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (!in_subtree[item.node]) throw std::logic_error("pruning: a removed node is reached");
        const std::int32_t q = static_cast<std::int32_t>(out.size());
        out.push_back(nodes[item.node]);
        if (item.parent >= 0) {
            // No record is appended while this reference or node below is in use; a push_back
            // could invalidate them.
            TreeNode& parent = out[static_cast<std::size_t>(item.parent)];
            (item.is_left ? parent.left : parent.right) = q;
        }
        TreeNode& node = out.back();
        if (is_leaf[item.node]) {
            node.is_leaf = true;
            // A collapsed node was copied with its old split, so the links and split fields are
            // reset.
            node.left = node.right = 0;
            node.feature_index = 0;
            node.threshold = 0.0;
            continue;
        }
        const TreeNode& source = nodes[item.node];
        // The right child is pushed first so that the left is popped first and lands at q + 1. If
        // nodes 2 and 3 below node 1 are removed, old nodes 0, 1, 4 become 0, 1, 2 and the root's
        // right link changes from 4 to 2.
        stack.push_back({static_cast<std::size_t>(source.right), q, false});
        stack.push_back({static_cast<std::size_t>(source.left), q, true});
    }
    return out;
}

}  // namespace quorbin
