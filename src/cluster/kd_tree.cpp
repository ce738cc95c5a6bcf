/*
 * Builds a k-d tree over row-major points and finds the nearest point for one query or for a
 * packet of 16 or 64 queries. Construction makes linked nodes first, then copies them in preorder
 * into flat arrays, which the packet search walks by index. Packets rank points by inner products,
 * which are fast but rounded, and track the best and second-best rank of each query. A query whose
 * two ranks lie too close together is searched again over the linked nodes with exact sums of
 * squares, so both forms of the tree stay in use after construction.
 */
#include "cluster/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "cluster/lanes.hpp"

namespace quorbin {

// Nodes keep pointers into points rather than copies, so the vector's storage must stay in place
// for as long as nearest() or nearest_packet() may run. A count of 0 leaves a tree without a root,
// whatever dim is.
KdTree::KdTree(const std::vector<double>& points, std::size_t count, std::size_t dim_arg)
    : dim(dim_arg) {
    if (count == 0) return;
    if (dim == 0) throw std::invalid_argument("KdTree: points must have at least one coordinate");
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("KdTree: too many points");
    // Dividing instead of forming count * dim keeps a huge count from wrapping around and passing
    // the check.
    if (points.size() / dim < count)
        throw std::invalid_argument("KdTree: the point block is shorter than count * dim");
    std::vector<Entry> entries(count);
    for (std::size_t r = 0; r < count; ++r)
        entries[r] = Entry(static_cast<int>(r), points.data() + r * dim);
    root = build(entries.data(), entries.data() + count, 0);
    flat.reserve(count);
    scaled.reserve(count * dim);
    norms.reserve(count);
    flatten(root.get());
    // One norm that is NaN or infinite turns reach into NaN. The flag is needed because a NaN r
    // fails r > reach and would otherwise go unnoticed.
    bool in_range = true;
    for (const double s : norms) {
        const double r = std::sqrt(s);
        in_range &= r <= std::numeric_limits<double>::max();  // false for NaN and infinity
        if (r > reach) reach = r;
    }
    if (!in_range) reach = std::numeric_limits<double>::quiet_NaN();
}

// Appends the subtree in preorder, so the root gets index 0, and returns its index or -1 for no
// child. flat, scaled and norms grow in step: node t has its coordinates at scaled[t*dim] and its
// norm at norms[t].
int KdTree::flatten(const KdNode* node) {
    if (!node) return -1;
    const int t = static_cast<int>(flat.size());
    flat.push_back(FlatNode{node->point[node->axis], node->index, node->axis, -1, -1});
    double s = 0.0;
    for (std::size_t f = 0; f < dim; ++f) {
        scaled.push_back(-2.0 * node->point[f]);
        s += node->point[f] * node->point[f];
    }
    norms.push_back(s);
    const int left = flatten(node->left.get());
    const int right = flatten(node->right.get());
    flat[static_cast<std::size_t>(t)].left = left;
    flat[static_cast<std::size_t>(t)].right = right;
    return t;
}

// Each level selects its median in place; the two sides are then disjoint
// subranges, which is the same as recursing on copies of them.
std::unique_ptr<KdNode> KdTree::build(Entry* first, Entry* last, std::size_t depth) {
    if (first == last) return nullptr;
    const std::size_t axis = depth % dim;
    // With 5 entries mid is 2, leaving 2 on each side; with 2 entries mid is 1 and only a left
    // child exists. Points equal to the median on this axis can land on either side, so a search
    // may not assume the left side is strictly smaller.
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

// Only the near side recurses, so the stack depth is bounded by the tree height. The near side
// goes first because it tends to shrink best, which lets the plane test below drop the far side.
void KdTree::search(const KdNode* node, const double* query, double& best, int& result) const {
    while (node) {
        const double* p = node->point;
        double d = 0.0;
        for (std::size_t f = 0; f < dim; ++f) {
            const double diff = p[f] - query[f];
            d += diff * diff;
        }
        // Of equally near points the lowest row wins, as in a scan over the
        // rows in order, whatever the order the search meets them in.
        if (d < best || (d == best && node->index < result)) {
            best = d;
            result = node->index;
        }
        const int a = node->axis;
        const bool right_is_near = query[a] >= p[a];
        const KdNode* near_side = right_is_near ? node->right.get() : node->left.get();
        const KdNode* far_side = right_is_near ? node->left.get() : node->right.get();
        search(near_side, query, best, result);
        const double g = query[a] - p[a];
        // The far side lies beyond the splitting plane; one exactly as far
        // away as the best point may still hold a tie with a lower row.
        if (g * g > best) return;
        node = far_side;  // last call as a loop
    }
}

// Returns -1 when the tree is empty or no squared distance is below the largest double, since NaN
// and infinity never pass the test in search().
int KdTree::nearest(const double* query, double& best_distance) const {
    best_distance = std::numeric_limits<double>::max();
    int result = -1;
    search(root.get(), query, best_distance, result);
    return result;
}

// Follows one path without backtracking and returns the row of the node where the chosen child is
// missing. That row need not be the nearest point. Feature f of the query is read at x[f*ld].
int KdTree::leaf(const double* x, std::size_t ld) const {
    if (flat.empty()) return -1;
    std::size_t t = 0;
    for (;;) {
        const FlatNode& node = flat[t];
        const int next =
            x[static_cast<std::size_t>(node.axis) * ld] >= node.split ? node.right : node.left;
        if (next < 0) return node.index;
        t = static_cast<std::size_t>(next);
    }
}

void KdTree::settle_packet(const double* x, std::size_t ld, std::size_t count, const double* best,
                           const double* second, const double* margin, const double* found,
                           int* label) const {
    std::vector<double> query;
    for (std::size_t b = 0; b < count; ++b) {
        // A label stands only if the runner-up trails by more than the margin: best 4.0, second
        // 4.5 and margin 0.1 settle, while second 4.05 does not. Exact ties therefore go to
        // nearest(), which picks the lowest row. A NaN or infinite margin fails the comparison
        // with the largest double, and a label still at -1 also falls through.
        const bool settled = second[b] > best[b] + margin[b] &&
                             margin[b] <= std::numeric_limits<double>::max() && found[b] >= 0.0;
        if (settled) {
            label[b] = static_cast<int>(found[b]);
            continue;
        }
        query.resize(dim);
        for (std::size_t f = 0; f < dim; ++f) query[f] = x[f * ld + b];
        double distance;
        label[b] = nearest(query.data(), distance);
    }
}

// A packet is V vectors of 8 queries; lane masks have query b at bit b.
template <std::size_t V>
struct KdTree::Packet {
    const double* x;
    std::size_t ld;
    kmeans_ops::Lanes xx[V];
    kmeans_ops::Lanes margin[V];
    kmeans_ops::Lanes best[V];
    kmeans_ops::Lanes second[V];
    // Row numbers are held as doubles so they can be selected with the same masks as the
    // distances; every int is exact in a double.
    kmeans_ops::Lanes label[V];
};

// Ranks node t for the lanes in mask, then descends into each child with the lanes that still need
// it. The rank is |x|^2 + |c|^2 - 2 x·c, built from the stored norm and the coordinates already
// scaled by -2.
template <std::size_t V>
void KdTree::visit(int t, Packet<V>& p, std::uint64_t mask) const {
    using kmeans_ops::LaneMask;
    using kmeans_ops::Lanes;
    // Partial sums per vector so that at least 8 multiply-adds are
    // independent.
    constexpr std::size_t kSplit = V >= 8 ? 1 : 8 / V;
    const FlatNode& node = flat[static_cast<std::size_t>(t)];
    const double* c = scaled.data() + static_cast<std::size_t>(t) * dim;
    Lanes acc[V][kSplit];
    for (std::size_t v = 0; v < V; ++v) {
        acc[v][0] = kmeans_ops::splat(norms[static_cast<std::size_t>(t)]);
        for (std::size_t q = 1; q < kSplit; ++q) acc[v][q] = Lanes{};
    }
    std::size_t f = 0;
    // For V = 2, kSplit is 4, so with dim 10 this loop takes features 0 to 7 and the next one adds
    // 8 and 9 to the first partial sum.
    for (; f + kSplit <= dim; f += kSplit)
        for (std::size_t q = 0; q < kSplit; ++q) {
            const Lanes cv = kmeans_ops::splat(c[f + q]);
            for (std::size_t v = 0; v < V; ++v)
                acc[v][q] += kmeans_ops::load_lanes(p.x + (f + q) * p.ld + v * 8) * cv;
        }
    for (; f < dim; ++f) {
        const Lanes cv = kmeans_ops::splat(c[f]);
        for (std::size_t v = 0; v < V; ++v)
            acc[v][0] += kmeans_ops::load_lanes(p.x + f * p.ld + v * 8) * cv;
    }
    const Lanes index = kmeans_ops::splat(static_cast<double>(node.index));
    const Lanes split = kmeans_ops::splat(node.split);
    Lanes gg[V];
    std::uint64_t right_near = 0;
    for (std::size_t v = 0; v < V; ++v) {
        const LaneMask live =
            kmeans_ops::mask_of_bits(static_cast<unsigned>(mask >> (8 * v)) & 0xffu);
        Lanes d = acc[v][0];
        for (std::size_t q = 1; q < kSplit; ++q) d = d + acc[v][q];
        d = p.xx[v] + d;
        const LaneMask nearer = (d < p.best[v]) & live;
        // The loser of the comparison competes for second place, so this must be taken before best
        // is overwritten. With best 5 and second 9, a d of 3 gives best 3 and second 5, while a d
        // of 7 only lowers second to 7. A d equal to best becomes second, which leaves the lane
        // unsettled.
        const Lanes other = kmeans_ops::select(nearer, p.best[v], d);
        const LaneMask runner_up = (other < p.second[v]) & live;
        p.second[v] = kmeans_ops::select(runner_up, other, p.second[v]);
        p.best[v] = kmeans_ops::select(nearer, d, p.best[v]);
        p.label[v] = kmeans_ops::select(nearer, index, p.label[v]);
        const Lanes xa =
            kmeans_ops::load_lanes(p.x + static_cast<std::size_t>(node.axis) * p.ld + v * 8);
        const Lanes g = xa - split;
        gg[v] = g * g;
        right_near |= static_cast<std::uint64_t>(kmeans_ops::lane_bits(xa >= split)) << (8 * v);
    }
    // The lanes share one visiting order, chosen by majority: with 6 live lanes, 3 on the right
    // are enough to go right first. Order affects only how early best shrinks, as both children
    // are still considered.
    const bool right_first =
        2 * __builtin_popcountll(mask & right_near) >= __builtin_popcountll(mask);
    for (int side = 0; side < 2; ++side) {
        const bool right = right_first == (side == 0);
        const int child = right ? node.right : node.left;
        if (child < 0) continue;
        // A query goes down its near side, and down its far side while the
        // splitting plane is nearer than its best point (within the margin).
        std::uint64_t reach_far = 0;
        // Recomputed for each child because visiting the first one may have lowered best, which
        // can spare lanes the second.
        for (std::size_t v = 0; v < V; ++v)
            reach_far |=
                static_cast<std::uint64_t>(kmeans_ops::lane_bits(gg[v] < p.best[v] + p.margin[v]))
                << (8 * v);
        // The complement also sets bits of lanes that are not live; the mask on the next line
        // clears them.
        const std::uint64_t near_side = right ? right_near : ~right_near;
        const std::uint64_t down = mask & (near_side | reach_far);
        if (down) visit<V>(child, p, down);
    }
}

// Loads whole vectors, so x must be readable for all 8 * V lanes of every feature even when count
// is smaller. count may not exceed 8 * V, the size of the arrays handed to settle_packet().
template <std::size_t V>
void KdTree::search_packet(const double* x, std::size_t ld, std::size_t count, int* label) const {
    Packet<V> p;
    p.x = x;
    p.ld = ld;
    for (std::size_t v = 0; v < V; ++v) {
        kmeans_ops::Lanes xx = kmeans_ops::Lanes{};
        for (std::size_t f = 0; f < dim; ++f) {
            const kmeans_ops::Lanes xv = kmeans_ops::load_lanes(x + f * ld + v * 8);
            xx += xv * xv;
        }
        p.xx[v] = xx;
        p.margin[v] = kmeans_ops::product_margin(xx, reach, dim);
        p.best[v] = kmeans_ops::splat(std::numeric_limits<double>::max());
        p.second[v] = kmeans_ops::splat(std::numeric_limits<double>::max());
        p.label[v] = kmeans_ops::splat(-1.0);
    }
    // Lanes past count stay out of every update; a count of 5 gives the mask 11111 in binary. A
    // full 64 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t lanes = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    visit<V>(0, p, lanes);
    double best[8 * V], second[8 * V], margin[8 * V], found[8 * V];
    for (std::size_t v = 0; v < V; ++v) {
        std::memcpy(best + 8 * v, &p.best[v], sizeof(p.best[v]));
        std::memcpy(second + 8 * v, &p.second[v], sizeof(p.second[v]));
        std::memcpy(margin + 8 * v, &p.margin[v], sizeof(p.margin[v]));
        std::memcpy(found + 8 * v, &p.label[v], sizeof(p.label[v]));
    }
    settle_packet(x, ld, count, best, second, margin, found, label);
}

void KdTree::nearest_packet(const double* x, std::size_t ld, std::size_t count, std::size_t width,
                            int* label) const {
    // visit() reads flat[0] unconditionally, so an empty tree has to be answered here.
    if (!root) {
        for (std::size_t b = 0; b < count; ++b) label[b] = -1;
        return;
    }
    // Any width other than 64 uses packets of 16 lanes.
    if (width == 64)
        search_packet<8>(x, ld, count, label);
    else
        search_packet<2>(x, ld, count, label);
}

}  // namespace quorbin
