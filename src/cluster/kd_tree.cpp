#include "cluster/kd_tree.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quorbin {

KdTree::KdTree(const std::vector<double>& points, std::size_t count, std::size_t dim_arg)
    : dim(dim_arg) {
    if (count == 0) return;
    if (dim == 0) throw std::invalid_argument("KdTree: points must have at least one coordinate");
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("KdTree: too many points");
    if (points.size() / dim < count)
        throw std::invalid_argument("KdTree: the point block is shorter than count * dim");
    std::vector<Entry> entries(count);
    for (std::size_t r = 0; r < count; ++r)
        entries[r] = Entry(static_cast<int>(r), points.data() + r * dim);
    root = build(entries.data(), entries.data() + count, 0);
}

// Each level selects its median in place; the two sides are then disjoint
// subranges, which is the same as recursing on copies of them.
std::unique_ptr<KdNode> KdTree::build(Entry* first, Entry* last, std::size_t depth) {
    if (first == last) return nullptr;
    const std::size_t axis = depth % dim;
    const std::size_t mid = static_cast<std::size_t>(last - first) / 2;
    std::nth_element(first, first + mid, last, [axis](const Entry& a, const Entry& b) {
        return a.second[axis] < b.second[axis];
    });
    auto node = std::make_unique<KdNode>();
    node->point = first[mid].second;
    node->index = first[mid].first;
    node->axis = static_cast<int>(axis);
    node->left = build(first, first + mid, depth + 1);
    node->right = build(first + mid + 1, last, depth + 1);
    return node;
}

void KdTree::search(const KdNode* node, const double* query, double& best, int& result) const {
    while (node) {
        const double* p = node->point;
        double d = 0.0;
        for (std::size_t f = 0; f < dim; ++f) {
            const double diff = p[f] - query[f];
            d += diff * diff;
        }
        if (d < best) {
            best = d;
            result = node->index;
        }
        const int a = node->axis;
        const bool right_is_near = query[a] >= p[a];
        const KdNode* near_side = right_is_near ? node->right.get() : node->left.get();
        const KdNode* far_side = right_is_near ? node->left.get() : node->right.get();
        search(near_side, query, best, result);
        const double g = query[a] - p[a];
        if (g * g >= best) return;  // the far side lies beyond the splitting plane
        node = far_side;            // last call as a loop
    }
}

int KdTree::nearest(const double* query, double& best_distance) const {
    best_distance = std::numeric_limits<double>::max();
    int result = -1;
    search(root.get(), query, best_distance, result);
    return result;
}

}  // namespace quorbin
